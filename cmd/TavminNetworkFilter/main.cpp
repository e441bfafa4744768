// The network extension's executable: the system builds its providers by class name.
#include "extension/provider/provider.h"

int main() { tavmin::extension::TavminNetworkMain::main(); }
