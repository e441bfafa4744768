// Writes its arguments, then a blank line, then its environment, one a line, to "<argv[0]>.record".

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  std::FILE* out = std::fopen((std::string(argv[0]) + ".record").c_str(), "w");
  if (out == nullptr) return 2;
  for (int i = 0; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  std::fputs("\n", out);
  for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "%s\n", *e);
  return std::fclose(out) == 0 ? 0 : 2;
}
