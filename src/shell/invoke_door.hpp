#pragma once
// `brevanto invoke COMMAND [JSON-ARGUMENTS | -]`: one command through the same
// router the window uses; "-" reads the arguments from standard input. The result goes to standard output on one line
// (exit 0); a failure's sentence is the last line of standard error (exit 1);
// events are JSON lines on standard error.
namespace shell {
int run_invoke(int argc, char** argv);
}
