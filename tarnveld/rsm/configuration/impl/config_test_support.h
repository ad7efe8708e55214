#pragma once
// Helpers of the configuration tests: documents in memory, error chains as text and a
// temporary application-data folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/error.h"
#include "core/common/strings.h"
#include "core/file/memfile.h"
#include "tarnveld/rsm/common/include/configuration.h"

namespace ConfigTesting {

// A memory file holding the bytes, positioned at the start.
inline std::unique_ptr<si_file> MemoryDocument(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
  std::uint64_t written = 0;
  file->Write(bytes.data(), bytes.size(), written);
  file->Seek(0);
  return file;
}

inline DevicesConfiguration LoadText(const std::string& xml) {
  std::unique_ptr<si_file> file = MemoryDocument(xml);
  return LoadConfiguration(*file);
}

// "0xCODE text" for each node of the chain, joined by " <- ".
inline std::string Chain(const Common::Error& error) {
  std::ostringstream out;
  for (const Common::ErrorNode* node = error.GetHead(); node != nullptr; node = node->reason) {
    if (node != error.GetHead()) out << " <- ";
    String text;
    node->ops->GetText(text, node);
    out << "0x" << std::uppercase << std::hex << node->code << ' ' << Common::Utf16ToUtf8(text);
  }
  return out.str();
}

// The error the call throws; a call that returns is a test failure.
inline Common::Error Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error was thrown";
  return Common::Error();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A temporary folder that stands for the machine's application-data folder while the
// fixture lives; the configuration folder lies below it.
class AppDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    Rsm::SetApplicationDataRootForTesting(Common::Utf8ToUtf16(root_.string()));
  }
  void TearDown() override {
    Rsm::SetApplicationDataRootForTesting(String());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path ConfigurationFolder() const {
    return root_ / "Brenvik" / "Orvistel" / "QUIL" / "Configuration";
  }
  // Writes a file into the configuration folder, creating the folder.
  void WriteConfigurationFile(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(ConfigurationFolder());
    WriteFile(ConfigurationFolder() / name, bytes);
  }

  std::filesystem::path root_;
};

}  // namespace ConfigTesting
