/*
 * Passes the arguments to shell::run and exits with its result.
 */
#include "shell/run.h"

int main(int argc, char** argv) {
  return brivane::shell::run(argc, argv);
}
