#include "app/run.hpp"

int main(int argc, char** argv) { return vornelith::app::run(argc, argv); }
