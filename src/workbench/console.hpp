#pragma once

// The workbench's commands as its program runs them: on the process's standard streams (report
// lines on standard output, warnings and failure lines on standard error, secrets given as "-"
// read from standard input), with the real stores and services, standard output flushed when
// the command ends. Each returns normally on success and throws on failure (quorvane::Error
// with its context chain), or throws ExitStatus when the command ends with a status of its own
// and nothing more to report. console_X is the `X` sub-command of the workbench program.

#include <cstdint>
#include <optional>
#include <string>

#include "workbench/api_key.hpp"
#include "workbench/gitea.hpp"
#include "workbench/n8n.hpp"
#include "workbench/process.hpp"

namespace quorvane::workbench {

void console_register(const std::string& path);
// Ctrl+C and SIGTERM stop the running module's script; the run then ends with ExitStatus 130.
void console_process(const ProcessRequest& request);
void console_chunk(const std::string& uuid);
void console_story(const std::string& uuid);
// A failed run has printed its failure line already and ends with ExitStatus 1.
void console_vectorize(const std::string& uuid);
// Echoes the target; nothing is played or looked up.
void console_play(const std::string& target);
// Echoes the directories; no watcher is started here (the program's server command runs one).
void console_watch(const std::optional<std::string>& directories);
void console_system(bool gpu);
// Echoes the query; nothing is searched.
void console_query(const std::string& query);
// Echoes the UUID; nothing is looked up.
void console_resolve(const std::string& uuid);
// The UUID, when given, is folded as video UUIDs are before the command looks it up.
void console_thumbnails(const std::optional<std::string>& uuid, std::uint32_t count);
void console_status(const std::optional<std::string>& uuid);
void console_backup(const std::string& action, std::optional<std::uint32_t> days);
void console_api_key(const ApiKeyArgs& args);
void console_gitea(const GiteaArgs& args);
void console_n8n(const N8nArgs& args);

}  // namespace quorvane::workbench
