#pragma once

namespace quorvane::core::db {

// A store client that can be built from the settings: T::init() connects, prepares and returns
// a new, ready instance (PostgresDb a shared_ptr, QdrantDb a value), or throws.
template <typename T>
concept Database = requires { T::init(); };

// Database::init for a chosen store type: init<PostgresDb>().
template <Database T>
auto init() {
    return T::init();
}

}  // namespace quorvane::core::db
