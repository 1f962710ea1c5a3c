#include "app/startup.h"
#include "platform/args.h"

int main(int argc, char** argv) { return app::runMain(platform::processArgs(argc, argv)); }
