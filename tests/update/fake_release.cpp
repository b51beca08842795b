// Stands in for a newer release in the update tests.
#include <cstdio>

int main() {
  std::puts("fake release 9.9.9");
  return 0;
}
