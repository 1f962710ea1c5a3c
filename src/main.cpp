/*
 * Passes the arguments and built-in settings to app::runMain, whose result becomes the exit code.
 */
#include "app/startup.h"
#include "build_settings.h"
#include "platform/args.h"

int main(int argc, char** argv) {
  return app::runMain(platform::processArgs(argc, argv), builtInSettings());
}
