// Replays the fuzz corpus through every fuzz target in the sanitizer build.
// The targets check their invariants themselves and abort when one breaks; a
// sanitizer report aborts too. The name of the input being replayed goes to
// standard error first, so that the last such line of a failed run names it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int korvalinFuzz_message(const uint8_t* data, size_t size);
extern "C" int korvalinFuzz_path(const uint8_t* data, size_t size);
extern "C" int korvalinFuzz_stream(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

using Target = int (*)(const uint8_t*, size_t);

struct TargetRow {
    const char* name;
    Target run;
};

const TargetRow TARGETS[] = {
    {"message", korvalinFuzz_message},
    {"path", korvalinFuzz_path},
    {"stream", korvalinFuzz_stream},
};

// Regular files of dir (with the given extension, when one is given), sorted
// so that every run replays in the same order.
std::vector<fs::path> filesIn(const fs::path& dir, const std::string& extension = "") {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeds every file to every target; the handlers' log lines are captured and
// dropped.
void replay(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        const std::string data = readFile(file);
        for (const TargetRow& target : TARGETS) {
            std::fprintf(stderr, "replay %s through %s\n", file.c_str(), target.name);
            testing::internal::CaptureStdout();
            const int result = target.run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(0, result) << file << " through " << target.name;
        }
    }
}

}  // namespace

TEST(CorpusReplay, EveryCorpusFolderReplaysThroughEveryTarget) {
    const fs::path corpus(FUZZ_CORPUS_DIR);
    for (const char* folder : {"message", "path", "stream"}) {
        const std::vector<fs::path> files = filesIn(corpus / folder);
        EXPECT_FALSE(files.empty()) << folder << " corpus is empty";
        replay(files);
    }
}

TEST(CorpusReplay, Rfc4475TortureMessagesReplayThroughEveryTarget) {
    const fs::path dir(RFC4475_DIR);
    if (!fs::is_directory(dir)) {
        GTEST_SKIP() << "no RFC 4475 messages beside this clone";
    }
    const std::vector<fs::path> files = filesIn(dir, ".dat");
    EXPECT_FALSE(files.empty()) << dir << " holds no .dat file";
    replay(files);
}
