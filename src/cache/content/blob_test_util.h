// Helpers of the blob store's tests (blob_*_test.cc): content of a given
// size, files placed and aged by hand, and blobs fetched one clock tick
// apart.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "blobfmt/test_util.h"
#include "cache/content/content_reader.h"
#include "testing/cache_peer.h"
#include "testing/content_test_util.h"

namespace quorvel::cache {

inline std::string Content(size_t n, uint64_t seed = 1) {
  return blobfmt::testing::RandomBytes(n, seed);
}

// Sets the file's access and modification times `age_s` seconds back.
inline void SetMtime(const std::string& path, int64_t age_s) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= age_s;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Fetches plain blobs of the given sizes, one clock tick apart; returns ids.
inline std::vector<std::string> FetchSized(ContentTest& t, Cache* c,
                                           const std::vector<size_t>& sizes, uint64_t seed) {
  std::vector<std::string> ids;
  for (size_t n : sizes) {
    std::string id = t.src_.PutContent(Content(n, seed++));
    t.now_ += 1;
    EXPECT_TRUE(PartsOf(*c).blobs->OpenBlob(t.ctx_, id).has_value());
    ids.push_back(id);
  }
  return ids;
}

}  // namespace quorvel::cache
