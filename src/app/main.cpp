// The Kolvanet program.
#include "app/run.h"

int main() { return kolvanet::run(); }
