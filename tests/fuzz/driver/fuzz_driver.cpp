// A small stand-in for libFuzzer's driver: feeds every file of the seed folders to the target,
// then a fixed number of seeded mutations of them (byte flips, insertions, deletions, splices).
// The same targets build with clang's -fsanitize=fuzzer for open-ended fuzzing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Loads all seeds into memory, replays them unchanged, then mutates fresh copies of them.
// Everything runs in one process, so static state in the target carries over from one input to the
// next. The target's return value is ignored: a failing input shows only by ending the process
// before the closing count is printed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      // With --runs=0 the seeds are replayed and nothing is mutated.
      runs = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      seeds.push_back(buffer.str());
    }
  }
  // Keeps the modulo by seeds.size() below from dividing by zero.
  if (seeds.empty()) seeds.push_back("{}");

  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  // The fixed seed repeats the same edits as long as the seeds and their order stay the same.
  std::mt19937_64 rng(20261215);
  const char interesting[] = "[]{}\",:0123456789.-eEtrufalsn\\ \n\xff\xc3";
  for (long r = 0; r < runs; ++r) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // May equal the size: "abc" gives 0 to 3, where 3 lets an insertion append but makes a flip
      // or deletion do nothing.
      const std::size_t pos = input.empty() ? 0 : rng() % (input.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!input.empty() && pos < input.size()) input[pos] = static_cast<char>(rng());
          break;
        case 1:
          // The minus one leaves out the literal's terminating NUL.
          input.insert(pos, 1, interesting[rng() % (sizeof interesting - 1)]);
          break;
        case 2:
          // erase stops at the end, so a count of 8 at position 2 of "abc" removes just "c".
          if (pos < input.size()) input.erase(pos, 1 + rng() % 8);
          break;
        default: {
          const std::string& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            const std::size_t from = rng() % other.size();
            input.insert(pos, other.substr(from, 1 + rng() % 32));
          }
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu seeds and %ld mutations ran\n", seeds.size(), runs);
  return 0;
}
