// Prints each of its arguments as hexadecimal bytes, one per line, so a test
// can see exactly what a child process received (on Windows: what the C
// runtime's splitting of the command line gave back).

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    for (const char* p = argv[i]; *p != '\0'; ++p)
      std::printf("%02x", static_cast<unsigned>(static_cast<unsigned char>(*p)));
    std::printf("|\n");
  }
  return 0;
}
