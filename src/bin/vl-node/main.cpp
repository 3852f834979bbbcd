// vl-node: runs the one command its command line names (see program.h for
// the exit statuses).
#include "commands.h"
#include "program.h"

int main(int argc, char** argv) { return vl_node::run_program(argc, argv, vl_node::run_command); }
