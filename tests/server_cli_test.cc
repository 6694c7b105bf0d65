// quorvel-server's administration commands as a new user meets them:
// create a repository, import a tree, make a token, serve, read the tree
// over HTTP, revoke the token, export and compare.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zstd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "blobfmt/container.h"
#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

using nlohmann::json;

void WriteFile(const std::string& path, std::string_view data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller hands its path to curl.
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// curl with the reply body and then the status on the last line.
CmdResult Curl(const std::string& args) {
  // The empty Expect header stops curl from sending "Expect: 100-continue" and pausing before
  // large bodies. The -w format adds a newline and the status, which Code and Body split off
  // again.
  return Sh("curl -sS -H 'Expect:' -w '\\n%{http_code}' " + args, 300s);
}
// The last newline is the one curl's -w format added, so newlines inside the reply stay part of
// the body.
std::string Code(const CmdResult& r) { return r.out.substr(r.out.rfind('\n') + 1); }
std::string Body(const CmdResult& r) { return r.out.substr(0, r.out.rfind('\n')); }

// Peak resident memory of a process in KiB (VmHWM).
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 6 characters long; stol skips the blanks after it and stops at the "kB" unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // No such line, for instance because the process has gone; the caller's check for a positive
  // peak then fails.
  return -1;
}

// A Zstandard container declaring `n` zero bytes, about 33 KB for 1 GiB.
std::string ZeroContainer(uint64_t n) {
  // The container header comes first and carries the decoded size; the compressed frame is
  // appended behind it.
  std::string out(blobfmt::kHeaderLen, '\0');
  blobfmt::PutHeader(out.data(), blobfmt::Codec::kZstd, n);
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  // Zstandard records the pledged size in the frame and reports an error if the input adds up to
  // something else, so the loop below must feed exactly n bytes.
  ZSTD_CCtx_setPledgedSrcSize(cx, n);
  // One 1 MiB block of zeros is fed again and again, so building a 1 GiB container takes 1024
  // passes without ever holding 1 GiB.
  std::string piece(1 << 20, '\0'), buf(ZSTD_CStreamOutSize(), '\0');
  for (uint64_t left = n; left > 0;) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    left -= take;
    ZSTD_inBuffer in{piece.data(), take, 0};
    // Only the last piece ends the frame; ending it earlier would produce several frames.
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t rest = 0;
    // A piece may need several output buffers. Earlier pieces are done once their input is
    // consumed, but the last one must go on until the compressor reports nothing left to flush, or
    // the frame would be cut short.
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      rest = ZSTD_compressStream2(cx, &o, &in, mode);
      out.append(buf.data(), o.pos);
    } while (mode == ZSTD_e_end ? rest != 0 : in.pos < in.size);
  }
  ZSTD_freeCCtx(cx);
  return out;
}

// One record of the batch upload body: the object id, the length as 8 bytes with the most
// significant first, then the bytes. A length of 300 (0x012c) becomes six zero bytes, 0x01 and
// 0x2c.
std::string Frame(const std::string& oid, const std::string& bytes) {
  std::string f = oid;
  for (int shift = 56; shift >= 0; shift -= 8) {
    f += static_cast<char>((static_cast<uint64_t>(bytes.size()) >> shift) & 0xff);
  }
  return f + bytes;
}

TEST(ServerCliTest, ImportServeExportRoundTrip) {
  TempDir dir;
  // The touch comes last because creating entries in src/docs would change that directory's time
  // again. The tree covers an empty file, a hard link, a dangling link and unusual modes, which
  // the export must reproduce.
  ASSERT_EQ(Sh("set -e; cd '" + dir.path() +
               "'; mkdir -p src/docs/deep src/bin; "
               "printf 'hello\\n' > src/docs/readme.txt; : > src/empty; "
               "head -c 300000 /dev/urandom > src/bin/blob; chmod 0751 src/bin/blob; "
               "chmod 0700 src/docs/deep; ln src/docs/readme.txt src/hard; "
               "ln -s docs/readme.txt src/link; ln -s /nowhere src/dangling; "
               "touch -d '2001-02-03 04:05:06' src/docs/readme.txt src/docs")
                .status,
            0);
  Server server(dir);
  server.Import(dir / "src");
  CmdResult grant = server.Admin("repo grant demo/sample reader read");
  ASSERT_EQ(grant.status, 0) << grant.err;
  CmdResult rt = server.Admin("token create --user reader --scopes repo:read");
  ASSERT_EQ(rt.status, 0) << rt.err;
  // The token is the first line of the command's output; the newline must not end up in the
  // Authorization header.
  std::string reader = rt.out.substr(0, rt.out.find('\n'));

  // Requests go through curl, as in the quick start.
  auto curl = [&](const std::string& token, const std::string& path,
                  const std::string& extra = "") {
    // Without --fail, curl exits 0 on a 401 too, so the tests judge the status line instead of the
    // exit status.
    return Sh("curl -sS -w '\\n%{http_code}' -H 'Authorization: Bearer " + token + "' " + extra +
              " '" + server.origin() + path + "'");
  };
  auto body = [](const CmdResult& r) { return r.out.substr(0, r.out.rfind('\n')); };
  auto code = [](const CmdResult& r) { return r.out.substr(r.out.rfind('\n') + 1); };

  CmdResult tree = curl(server.token(), "/api/repos/demo/sample/fs/tree");
  ASSERT_EQ(code(tree), "200") << tree.out << tree.err;
  json page = json::parse(body(tree));
  // The nine are docs, docs/deep, docs/readme.txt, bin, bin/blob, empty, hard, link and dangling;
  // the two names of the hard-linked file count separately.
  EXPECT_EQ(page["entries"].size(), 10u);  // root and nine paths
  EXPECT_TRUE(page["nextCursor"].is_null());
  CmdResult perm = curl(reader, "/api/repos/demo/sample");
  EXPECT_EQ(json::parse(body(perm))["permission"], "read");

  ASSERT_EQ(server.Admin("token revoke " + reader).status, 0);
  EXPECT_EQ(code(curl(reader, "/api/repos/demo/sample")), "401");
  // Revoking a token a second time is an error, not a silent success.
  EXPECT_NE(server.Admin("token revoke " + reader).status, 0);

  // Snapshots: a frozen copy keeps the state it was taken in.
  ASSERT_EQ(server.Admin("snapshot create demo/sample frozen").status, 0);
  CmdResult del = curl(server.token(), "/api/repos/demo/sample/fs/snapshot",
                       "-X POST -H 'Content-Type: application/json' "
                       "-d '{\"entries\":[{\"path\":\"/docs\",\"kind\":\"delete\"}]}'");
  ASSERT_EQ(code(del), "200") << del.out;

  server.Stop();
  CmdResult ex = server.Admin("export demo/sample '" + (dir / "out") + "' --snapshot frozen");
  ASSERT_EQ(ex.status, 0) << ex.err;
  // Compares names and contents first, then mode, modification time in seconds and link count;
  // readme.txt has 2 links because of src/hard. Both diffs print nothing when they agree, so the
  // output is just the target of the dangling link.
  CmdResult diff =
      Sh("cd '" + dir.path() +
         "' && diff -r --no-dereference src out && "
         "stat -c '%a %Y %h' src/bin/blob src/docs/readme.txt src/docs src/docs/deep > a && "
         "stat -c '%a %Y %h' out/bin/blob out/docs/readme.txt out/docs out/docs/deep > b && "
         "diff a b && readlink out/dangling");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(diff.out, "/nowhere\n");
  CmdResult live = server.Admin("export demo/sample '" + (dir / "live") + "'");
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_NE(Sh("test -e '" + (dir / "live/docs") + "'").status, 0);

  // Usage errors exit with 2, failures with 1.
  EXPECT_EQ(server.Admin("repo frobnicate demo/sample").status, 2);
  EXPECT_EQ(server.Admin("repo create demo/sample").status, 1);
  // The first export filled this directory, and export refuses to write into it.
  EXPECT_EQ(server.Admin("export demo/sample '" + (dir / "out") + "'").status, 1);  // not empty
}

TEST(ServerCliTest, HelpDatabaseModeAndExportPrivileges) {
  // The flag is pasted into a shell command, so "serve --help" arrives as two arguments.
  for (std::string flag : {"--help", "-h", "serve --help"}) {
    SCOPED_TRACE(flag);
    CmdResult r = Sh(BuildDir() + "/quorvel-server " + flag);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("usage:")) << r.out;
  }

  TempDir dir;
  Server server(dir);
  struct stat st;
  ASSERT_EQ(stat((server.data() + "/server.db").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Device nodes stored by a client are skipped by default, with one notice.
  CmdResult put = Curl("-X POST -H 'Authorization: Bearer " + server.token() +
                       "' -H 'Content-Type: application/json' -d '{\"entries\":["
                       "{\"path\":\"/null\",\"kind\":\"char\",\"mode\":438,"
                       "\"devMajor\":1,\"devMinor\":3},"
                       "{\"path\":\"/zero\",\"kind\":\"char\",\"mode\":438,"
                       "\"devMajor\":1,\"devMinor\":5}]}' '" +
                       server.origin() + "/api/repos/demo/sample/fs/snapshot'");
  // The mode 438 in the request is decimal for octal 0666, as JSON has no octal numbers.
  ASSERT_EQ(Code(put), "200") << put.out << put.err;
  server.Stop();
  CmdResult safe = server.Admin("export demo/sample '" + (dir / "safe") + "'");
  ASSERT_EQ(safe.status, 0) << safe.err;
  EXPECT_NE(safe.err.find("skipped 2 device node"), std::string::npos) << safe.err;
  // The first and the last occurrence are the same one, so two skipped nodes gave a single notice.
  // The check before it rules out that both searches found nothing.
  EXPECT_EQ(safe.err.find("device node"), safe.err.rfind("device node")) << safe.err;
  EXPECT_NE(lstat((dir / "safe/null").c_str(), &st), 0);
  CmdResult full =
      server.Admin("export demo/sample '" + (dir / "full") + "' --preserve-privileges");
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, "");
  // Creating device nodes needs privileges, so this half of the test has to run as root.
  ASSERT_EQ(lstat((dir / "full/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// Oversized and deeply nested bodies, before and after signing in,
// decompression bombs and large blob reads each get a clear 4xx or are
// served piece by piece: the server's peak memory stays under 200 MB and it
// keeps answering.
TEST(ServerCliTest, HostileRequestsKeepMemoryLow) {
  TempDir dir;
  Server server(dir);
  const std::string auth = "-H 'Authorization: Bearer " + server.token() + "' ";
  const std::string repo = server.origin() + "/api/repos/demo/sample";
  // 40 MB of brackets, nested 20 million deep: a parser that recurses once per level would run out
  // of stack.
  WriteFile(dir / "nested.json", std::string(20'000'000, '[') + std::string(20'000'000, ']'));
  {
    std::string flat = "[";
    flat.reserve(62'000'002);
    for (int i = 0; i < 31'000'000; ++i) flat += "0,";
    // Turns the trailing comma into the closing bracket, so the text is one valid array of 31
    // million zeros, 62,000,001 bytes long.
    flat.back() = ']';
    WriteFile(dir / "flat.json", flat);
    WriteFile(dir / "entries.json", "{\"entries\":" + flat.substr(0, 15'000'000) + "0]}");
  }
  std::string bomb, huge = ZeroContainer(uint64_t{1} << 30);
  // Four records of about 33 KB each declare 4 GiB in total. The ids are hashes of the single
  // bytes 1 to 4, so they differ from each other but do not match the contents; the expected 413
  // is therefore about size, not about a wrong hash.
  for (char c = 1; c <= 4; ++c) bomb += Frame(base::Sha256Hex(std::string(1, c)), huge);
  WriteFile(dir / "bomb", bomb);
  std::string big(24 << 20, '\0');
  // A fixed pattern that varies from byte to byte, so chunks served in the wrong order or dropped
  // would show up in the cmp below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string big_oid = base::Sha256Hex(big);
  WriteFile(dir / "big", big);

  struct Case {
    const char* name;
    std::string args;
    const char* code;
  };
  // Ends inside an open single quote; each case adds the file name and closes it.
  const std::string json_post = "-X POST -H 'Content-Type: application/json' --data-binary @'";
  std::vector<Case> cases = {
      {"nested sign-in body",
       json_post + (dir / "nested.json") + "' '" + server.origin() + "/api/cli/auth/start'", "413"},
      {"flat sign-in body",
       json_post + (dir / "flat.json") + "' '" + server.origin() + "/api/cli/auth/token'", "413"},
      {"nested snapshot body",
       auth + json_post + (dir / "nested.json") + "' '" + repo + "/fs/snapshot'", "413"},
      {"snapshot with too many values",
       auth + json_post + (dir / "entries.json") + "' '" + repo + "/fs/snapshot'", "400"},
      {"body on an unknown route",
       json_post + (dir / "flat.json") + "' '" + server.origin() + "/api/nowhere'", "404"},
      {"decompression bomb",
       auth +
           "-X POST -H 'Content-Type: application/vnd.quorvel.blobs' "
           "--data-binary @'" +
           (dir / "bomb") + "' '" + repo + "/fs/blobs/batch'",
       "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two sign-in cases and the unknown route send no token, so those bodies meet the limits
    // before anyone is identified.
    CmdResult r = Curl(c.args);
    EXPECT_EQ(Code(r), c.code) << r.out.substr(0, 300) << r.err;
  }

  // A large blob, uploaded once, then read several times at once by its
  // signed URL and through the batch download.
  auto presign = [&](const std::string& op) {
    CmdResult r = Curl(auth + "-X POST -H 'Content-Type: application/json' -d '{\"op\":\"" + op +
                       "\",\"oid\":\"" + big_oid + "\"}' '" + repo + "/fs/blobs/presign'");
    EXPECT_EQ(Code(r), "200") << r.out;
    // The reply's url is a path on this server, so the origin is put in front of it.
    return server.origin() + json::parse(Body(r))["url"].get<std::string>();
  };
  // No Authorization header here: the signed URL itself grants the upload. The blob must be stored
  // before the reads below are built.
  CmdResult up = Curl("-X PUT --data-binary @'" + (dir / "big") + "' '" + presign("put") + "'");
  ASSERT_EQ(Code(up), "200") << up.out << up.err;
  std::string get_url = presign("get");
  std::string reads;
  // Each command ends in "&", so the shell runs the six signed reads and four batch reads side by
  // side. Ten copies of 24 MiB make 240 MiB, so a server that held a whole copy for each reader
  // would exceed the limit.
  for (int i = 0; i < 6; ++i) {
    reads += fmt::format("curl -sS -o '{}' '{}' & ", dir / fmt::format("got{}", i), get_url);
  }
  for (int i = 0; i < 4; ++i) {
    reads += fmt::format(
        "curl -sS -o /dev/null -X POST {} -H 'Content-Type: application/json' "
        "-d '{{\"oids\":[\"{}\"]}}' '{}/fs/blobs/batch-get' & ",
        auth, big_oid, repo);
  }
  // The wait keeps the shell alive until the background downloads have ended, so got3 is complete
  // when it is compared and the peak is read after the load.
  ASSERT_EQ(Sh(reads + "wait", 300s).status, 0);
  EXPECT_EQ(Sh("cmp '" + (dir / "big") + "' '" + (dir / "got3") + "'").status, 0);

  // The kernel keeps this as a high-water mark, so one reading here covers the earlier requests
  // too, but it needs the server process still running.
  long peak = PeakKiB(server.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 200 * 1024) << "peak resident memory " << peak << " KiB";
  CmdResult alive = Curl(auth + "'" + repo + "/fs/tree'");
  EXPECT_EQ(Code(alive), "200") << alive.out << alive.err;
}

}  // namespace
}  // namespace quorvel::e2e
