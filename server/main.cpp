#include "server_program.h"

// No arguments are read: everything comes from the console.
int main()
{
    return RunServer();
}
