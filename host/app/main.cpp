#include "app/run.h"

int main(int argc, char** argv) { return quillory::run(argc, argv); }
