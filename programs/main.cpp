/*
 * Runs the command line and leaves through exit_nicely, status in the context.
 */
#include "run.h"

int main(int argc, char** argv) {
    RunContext ctx;
    ctx.exit_status = tolvo_main(&ctx, argc, argv);
    exit_nicely(&ctx);
}
