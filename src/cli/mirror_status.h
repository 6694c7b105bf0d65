// The mirror lines of `quorvel status`: for every mirror under the cache
// directory, whether a mount uses it and what it still holds for the
// service. They follow the account lines, one line per mirror with nothing
// to report, else a head line and four detail lines in a fixed order:
//
//   Mirror:   demo/sample: not mounted, nothing queued
//   Mirror:   demo/sample (snapshot "nightly"): mounted at /mnt/n (pid 4242), 3 queued changes
//     queued:      3 changes, 1200 bytes, oldest 2m5s ago
//     flush error: api: service unavailable (since 2026-12-15 22:40:05)
//     rejected:    0 journal rows
//     lost+found:  0 files
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache/status/queue_report.h"

namespace quorvel::cli {

// The lines for `reports`, then, when `interrupted` is not 0, one line
// naming the staging files of interrupted writers kept in `lost_found_dir`.
// Ages are measured to `now_ns`; times are shown in local time.
std::string FormatQueueReports(const std::vector<cache::QueueReport>& reports, int64_t interrupted,
                               const std::string& lost_found_dir, int64_t now_ns);

}  // namespace quorvel::cli
