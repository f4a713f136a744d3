/*
 * Hands the command line to run_program, whose result becomes the exit status.
 */
#include "playground/app.hpp"

int main(int argc, char** argv) { return quorvane::playground::run_program(argc, argv); }
