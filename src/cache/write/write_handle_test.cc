// Tests of write handles over a real mirror and blob store: what a commit
// journals and stamps, the one-blob limit, closed handles, exclusive
// creation, the registry of open writers, the lost+found of a failed final
// commit, and handles committing while other changes are queued.
#include "cache/write/write_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_error.h"
#include "base/sha256.h"
#include "cache/content/content_reader.h"
#include "cache/db/errors.h"
#include "cache/mirror/local_rows.h"
#include "cache/write/open_writers.h"
#include "cache/writeback/writeback.h"
#include "chunk/manifest.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"
#include "testing/latch.h"

namespace quorvel::cache {
namespace {

using Json = nlohmann::json;
using Handle = std::shared_ptr<WriteHandle>;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kEmptyOid = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A service that creates files on CreateExclusive (the fake refuses).
class CreatingSource : public FakeSource {
 public:
  base::Result<api::WriteResult> CreateExclusive(const base::Context& ctx, std::string_view path,
                                                 std::optional<uint32_t> mode,
                                                 std::string_view msg) override {
    (void)FakeSource::CreateExclusive(ctx, path, mode, msg);  // counted, hooks run
    api::WriteResult r;
    r.entry = File(path);
    r.entry.mode = mode.value_or(0644);
    Put(r.entry);
    return r;
  }
};

class WriteHandleTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    auto c = Cache::Open(&csrc_, Options());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cache_ = std::move(*c);
    Store(FakeSource::Dir("/"), now_);
  }

  CacheParts& parts() { return PartsOf(*cache_); }

  Handle Create(const std::string& path, uint32_t mode = 0644) {
    auto c = cache_->Create(path, mode);
    EXPECT_TRUE(c.has_value()) << path << ": " << c.error().message();
    return c ? c->handle : nullptr;
  }
  Handle OpenWrite(const std::string& path, bool truncate = false) {
    auto h = cache_->OpenWrite(ctx_, path, truncate);
    EXPECT_TRUE(h.has_value()) << path << ": " << h.error().message();
    return h ? *h : nullptr;
  }
  static void Write(const Handle& h, std::string_view data, int64_t off = 0) {
    auto n = h->WriteAt(data, off);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_EQ(*n, data.size());
  }
  static void Close(const Handle& h) {
    auto st = h->Close();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // A file of the service whose content the blob store holds.
  void StoreFile(const std::string& path, std::string_view content) {
    api::Entry e = FakeSource::File(path, static_cast<int64_t>(content.size()));
    e.blob_oid = base::Sha256Hex(content);
    ASSERT_TRUE(parts().blobs->StageBlob(*e.blob_oid, content).has_value());
    Store(e, now_);
  }

  struct JournalRow {
    int64_t seq;
    std::string path, kind;
    int64_t size;
    Json payload;
  };
  std::vector<JournalRow> Journal() {
    std::vector<JournalRow> out;
    auto rows = parts().db->Query("SELECT seq,path,kind,size,payload FROM journal ORDER BY seq");
    EXPECT_TRUE(rows.has_value());
    while (rows && *rows->Next()) {
      out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Int64(3),
                     Json::parse(rows->Text(4))});
    }
    return out;
  }
  Node NodeOf(const std::string& path) {
    auto n = QueryAfterApply(*parts().mirror, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n ? *n : Node{};
  }
  // The file's content as a reader of the mirror sees it.
  std::string Content(const std::string& path) {
    Node n = NodeOf(path);
    auto r = cache_->OpenContent(ctx_, n.blob_oid, n.encoding);
    EXPECT_TRUE(r.has_value()) << path;
    if (!r) return "";
    std::string out(static_cast<size_t>(n.size), '\0');
    ReadAtResult got = (*r)->ReadAt(out, 0);
    out.resize(got.n);
    return out;
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> StagingFiles() {
    std::vector<std::string> out;
    for (const std::string& f : Files(parts().tmp_dir))
      if (f.starts_with(BlobStore::kWorkingCopyPrefix)) out.push_back(f);
    return out;
  }

  CreatingSource csrc_;
};

TEST_F(WriteHandleTest, CreateAndCloseJournalsTheEmptyContent) {
  Handle h = Create("/f");
  EXPECT_EQ(parts().writeback->PinCount("/f"), 1);
  auto staging = StagingFiles();  // private to the handle
  ASSERT_EQ(staging.size(), 1u);
  struct stat sb;
  ASSERT_EQ(::stat((parts().tmp_dir + "/" + staging[0]).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  Close(h);
  auto rows = Journal();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file");
  EXPECT_EQ(rows[0].payload["oid"].get<std::string>(), kEmptyOid);
  EXPECT_EQ(rows[0].payload["expectedOid"], "");
  EXPECT_FALSE(rows[0].payload.contains("size"));
  EXPECT_EQ(rows[0].payload["mode"], 0644);
  EXPECT_EQ(NodeOf("/f").blob_oid, kEmptyOid);
  EXPECT_TRUE(StagingFiles().empty());
  // Only the journal row pins the path now.
  EXPECT_EQ(parts().writeback->PinCount("/f"), 1);
  EXPECT_EQ(parts().writers->Count(), 0u);
}

// A second writing open of a file joins the handle already writing it,
// found by name or, for another name of the file, by inode number; a
// number that has meanwhile come to stand for another file under the
// handle's name matches nothing.
TEST_F(WriteHandleTest, WritingOpensOfOneFileShareAHandle) {
  StoreFile("/f", "hello");
  Handle a = OpenWrite("/f");
  Write(a, "J");
  Handle b = OpenWrite("/f");
  EXPECT_EQ(a, b);
  std::string buf(8, '\0');
  EXPECT_EQ(*b->ReadAt(buf, 0), 5u);
  EXPECT_EQ(buf.substr(0, 5), "Jello");
  Close(b);  // commits what both wrote; the handle stays open for a
  EXPECT_EQ(NodeOf("/f").blob_oid, base::Sha256Hex("Jello"));
  Write(a, "!", 5);
  const uint64_t ino = NodeOf("/f").ino;
  EXPECT_EQ(cache_->LiveWriterOf(ino), a);
  // The name's number changes under the open handle; the old number goes
  // to another file, which must not be written through /f's handle.
  StoreFile("/g", "other");
  const int64_t g_ino = static_cast<int64_t>(NodeOf("/g").ino);
  Exec("UPDATE inodes SET ino=" + std::to_string(g_ino + 100) +
       " WHERE ino=" + std::to_string(ino));
  Exec("UPDATE inodes SET ino=" + std::to_string(ino) + " WHERE ino=" + std::to_string(g_ino));
  EXPECT_EQ(cache_->LiveWriterOf(ino), nullptr);
  Handle g = OpenWrite("/g", /*truncate=*/true);
  EXPECT_NE(g, a);
  Close(g);
  Close(a);
  EXPECT_EQ(NodeOf("/f").blob_oid, base::Sha256Hex("Jello!"));
  EXPECT_EQ(NodeOf("/g").blob_oid, kEmptyOid);
}

// Two opens of a file nobody writes yet, the first held after it copied
// the content: the other open registers first and writes, and then, while
// the first is still held, either stays open or closes. The first open
// must not start a handle from its copy, which lacks those bytes: it joins
// the open handle, or starts from the row the other one's close left.
TEST_F(WriteHandleTest, RacingFirstOpensOfAFileShareOneHandle) {
  for (const bool other_closes : {false, true}) {
    SCOPED_TRACE(other_closes ? "the other open closes" : "the other open stays");
    const std::string f = other_closes ? "/closes" : "/stays";
    StoreFile(f, "0000");
    testkit::Latch copied, go;
    std::atomic<bool> held{false};
    cache_->SetTestHook([&](std::string_view point) {
      if (point != "open-write-copied" || held.exchange(true)) return;
      copied.CountDown();
      EXPECT_TRUE(go.Wait());
    });
    Handle first;
    std::thread t([&] { first = OpenWrite(f); });
    ASSERT_TRUE(copied.Wait());
    Handle other = OpenWrite(f);
    Write(other, "1", 0);
    if (other_closes) Close(other);
    go.CountDown();
    t.join();
    cache_->SetTestHook(nullptr);
    ASSERT_NE(first, nullptr);
    if (!other_closes) {
      EXPECT_EQ(first, other);
    }
    Write(first, "2", 1);
    Close(first);
    if (!other_closes) {
      Close(other);
    }
    EXPECT_EQ(Content(f), "1200");
  }
}

TEST_F(WriteHandleTest, RewritingTheSameBytesJournalsNothing) {
  StoreFile("/f", "hello world");
  Handle h = OpenWrite("/f");
  Write(h, "hello", 0);
  Close(h);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(NodeOf("/f").blob_oid, base::Sha256Hex("hello world"));
}

TEST_F(WriteHandleTest, TruncatingAFileWithContentJournalsTheEmptyContent) {
  StoreFile("/f", "old");
  Handle h = OpenWrite("/f", /*truncate=*/true);
  EXPECT_EQ(*h->Size(), 0);
  Close(h);
  auto rows = Journal();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload["oid"].get<std::string>(), kEmptyOid);
  EXPECT_EQ(rows[0].payload["expectedOid"].get<std::string>(), base::Sha256Hex("old"));
  EXPECT_EQ(NodeOf("/f").size, 0);
}

TEST_F(WriteHandleTest, OpenWriteCopiesTheContentAndReadsItBack) {
  StoreFile("/f", "abcdef");
  Handle h = OpenWrite("/f");
  Write(h, "XY", 4);
  Write(h, "!", 8);  // past the end: a hole in between
  std::string buf(16, '?');
  auto n = h->ReadAt(buf, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buf.substr(0, *n), std::string("abcdXY\0\0!", 9));
  ASSERT_TRUE(h->Truncate(5).has_value());
  EXPECT_EQ(*h->Size(), 5);
  Close(h);
  EXPECT_EQ(Content("/f"), "abcdX");
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].payload["expectedOid"].get<std::string>(), base::Sha256Hex("abcdef"));
}

// One blob up to the limit, chunks and a manifest from one byte more.
TEST_F(WriteHandleTest, OneBlobLimit) {
  struct Case {
    size_t size;
    bool chunked;
  };
  for (Case c : {Case{8388608, false}, Case{8388609, true}}) {
    SCOPED_TRACE(c.size);
    const std::string path = "/f" + std::to_string(c.size);
    const std::string data = Bytes(c.size, c.size);
    Handle h = Create(path);
    Write(h, data);
    Close(h);
    auto rows = Journal();
    ASSERT_FALSE(rows.empty());
    const JournalRow& row = rows.back();
    EXPECT_EQ(row.path, path);
    EXPECT_EQ(row.size, static_cast<int64_t>(c.size));
    EXPECT_EQ(row.payload["size"], c.size);
    const std::string oid = row.payload["oid"].get<std::string>();
    const int64_t chunk_refs = Count("journal_blobs", "seq=" + std::to_string(row.seq));
    if (c.chunked) {
      EXPECT_EQ(row.payload["encoding"], "chunked");
      auto stored = parts().blobs->ReadStagedBlob(oid);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(base::Sha256Hex(*stored), oid);  // the manifest's own id
      auto m = chunk::DecodeManifest(*stored);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->size, static_cast<int64_t>(c.size));
      EXPECT_EQ(chunk_refs, static_cast<int64_t>(m->chunks.size()));
      EXPECT_GT(chunk_refs, 1);
    } else {
      EXPECT_FALSE(row.payload.contains("encoding"));
      EXPECT_EQ(oid, base::Sha256Hex(data));
      EXPECT_EQ(chunk_refs, 0);
    }
    EXPECT_EQ(NodeOf(path).encoding, c.chunked ? "chunked" : "");
    EXPECT_TRUE(Content(path) == data);
  }
}

TEST_F(WriteHandleTest, SecondCommitWithoutWritesDoesNothing) {
  Handle h = Create("/f");
  Write(h, "one");
  ASSERT_TRUE(h->Commit(ctx_).has_value());
  auto first = Journal();
  ASSERT_TRUE(h->Commit(ctx_).has_value());
  Close(h);
  auto after = Journal();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].seq, first[0].seq);
  // Writing the committed bytes again is no change either.
  h = OpenWrite("/f");
  Write(h, "one");
  Close(h);
  EXPECT_EQ(Journal()[0].seq, first[0].seq);
}

TEST_F(WriteHandleTest, ClosedHandleRefusesEveryCall) {
  Handle h = Create("/f");
  Close(h);
  std::string buf(4, '\0');
  auto err = [](const auto& r) { return r ? base::Error("no error") : r.error(); };
  std::vector<std::pair<std::string, base::Error>> calls = {
      {"WriteAt", err(h->WriteAt("x", 0))},
      {"ReadAt", err(h->ReadAt(buf, 0))},
      {"Size", err(h->Size())},
      {"Truncate", err(h->Truncate(0))},
      {"Commit", err(h->Commit(ctx_))},
  };
  for (const auto& [name, e] : calls) {
    EXPECT_TRUE(e.Is(ErrFileClosed)) << name << ": " << e.message();
    EXPECT_EQ(e.message(), "file already closed") << name;
  }
  EXPECT_TRUE(h->Close().has_value());
}

TEST_F(WriteHandleTest, OpenWriteOfADirectoryFails) {
  Store(FakeSource::Dir("/d"), now_);
  auto h = cache_->OpenWrite(ctx_, "/d", false);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(ErrIsDir));
  EXPECT_EQ(h.error().message(), "cache: is a directory");
  EXPECT_TRUE(StagingFiles().empty());
  EXPECT_EQ(parts().writeback->PinCount("/d"), 0);
}

// The content cannot be fetched: nothing is left behind. Truncating needs
// no content and opens.
TEST_F(WriteHandleTest, OpenWriteThatCannotFetchTheContentLeavesNothing) {
  Store(FakeSource::File("/f", 10), now_);  // its blob is nowhere
  auto h = cache_->OpenWrite(ctx_, "/f", false);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(csrc_.Calls("ReadBlob"), 1);
  EXPECT_TRUE(StagingFiles().empty());
  EXPECT_EQ(parts().writeback->PinCount("/f"), 0);
  EXPECT_EQ(parts().writers->Count(), 0u);
  Handle t = OpenWrite("/f", /*truncate=*/true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t->Size(), 0);
  Close(t);
  EXPECT_EQ(NodeOf("/f").blob_oid, kEmptyOid);
}

TEST_F(WriteHandleTest, CreateExclusiveOfAnExistingPathAsksNobody) {
  StoreFile("/f", "x");
  Close(Create("/queued"));  // a queued row: a flush would fail
  auto c = cache_->CreateExclusive(ctx_, "/f", 0644);
  ASSERT_FALSE(c.has_value());
  const api::APIError* a = c.error().As<api::APIError>();
  ASSERT_NE(a, nullptr) << c.error().message();
  EXPECT_EQ(a->status, 409);
  EXPECT_EQ(a->code, "EEXIST");
  EXPECT_EQ(a->message, "/f already exists");
  EXPECT_EQ(csrc_.Calls("CreateExclusive"), 0);
  EXPECT_EQ(parts().writeback->PinCount("/f"), 0);
}

// An exclusive create is decided from the mirror and made here, online or
// off: nothing waits for the queued changes, the service is not asked, and
// the first commit expects no content at the path. Offline, a name absent
// from a listing the mirror once held complete can be made; in a folder
// never listed it cannot be decided, and the lookup's error is returned.
TEST_F(WriteHandleTest, CreateExclusiveIsDecidedFromTheMirror) {
  StoreFile("/gone", "x");
  ASSERT_TRUE(cache_->Unlink(ctx_, "/gone").has_value());
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/d", 0755).has_value());
  Store(FakeSource::Dir("/listed"), now_);
  Exec("UPDATE entries SET dir_listed_at_ns=" + std::to_string(now_.load()) +
       " WHERE path='/listed'");  // listed once, empty
  Store(FakeSource::Dir("/unlisted"), now_);
  Advance(3600 * kSec);  // every listing is stale
  csrc_.SetError(api::MakeAPIError(503, "", "away"));
  for (const char* path : {"/gone", "/d/n", "/listed/n"}) {
    auto c = cache_->CreateExclusive(ctx_, path, 0600);
    ASSERT_TRUE(c.has_value()) << path << ": " << c.error().message();
    EXPECT_EQ(c->node.mode & 07777, 0600u) << path;
    Write(c->handle, "data");
    Close(c->handle);
    EXPECT_EQ(Content(path), "data");
  }
  auto undecided = cache_->CreateExclusive(ctx_, "/unlisted/n", 0600);
  ASSERT_FALSE(undecided.has_value());
  EXPECT_NE(undecided.error().message().find("away"), std::string::npos)
      << undecided.error().message();
  csrc_.SetError(std::nullopt);
  EXPECT_EQ(csrc_.Calls("CreateExclusive"), 0);
  for (const JournalRow& row : Journal()) {
    if (row.kind == "file") {
      EXPECT_EQ(row.payload["expectedOid"], "") << row.path;
    }
  }
}

// A file made by an exclusive create and removed before it shipped never
// reaches the service.
TEST_F(WriteHandleTest, RemovalOfAnExclusivelyCreatedFileBeforeItShips) {
  auto c = cache_->CreateExclusive(ctx_, "/n", 0600);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  Write(c->handle, "data");
  Close(c->handle);
  ASSERT_TRUE(cache_->Unlink(ctx_, "/n").has_value());
  EXPECT_TRUE(Journal().empty());
}

// A background listing requested before a file was created is not applied
// over it: creating counts as a local change.
TEST_F(WriteHandleTest, CreateMovesTheMutationGeneration) {
  Store(FakeSource::Dir("/d"), now_);
  const int64_t gen = parts().writeback->Gen();
  Handle h = Create("/d/f");
  api::ListResponse stale;  // /d as the service showed it before
  stale.path = "/d";
  stale.entry = FakeSource::Dir("/d");
  auto applied = parts().mirror->ApplyListingGuarded("/d", stale, now_, gen);
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(*applied);
  Write(h, "kept");
  Close(h);
  EXPECT_EQ(Content("/d/f"), "kept");
}

// echo a > f; ln f g; rm f; echo b > f: g keeps "a".
TEST_F(WriteHandleTest, RecreatedPathNeverTakesOverAnotherNamesInode) {
  Writeback& wb = *parts().writeback;
  Handle h = Create("/f");
  Write(h, "a");
  Close(h);
  api::SnapshotEntry link;
  link.path = "/g";
  link.kind = "link";
  link.target = "/f";
  ASSERT_TRUE(wb.Enqueue(ctx_, link, 0, [](Tx& tx) -> Status {
                  QV_TRY(tx.db().ExecTx(tx,
                                        "INSERT INTO entries(path,parent_path,name,inode_id,"
                                        "fetched_at_ns) SELECT '/g','/','g',inode_id,1 FROM "
                                        "entries WHERE path='/f'"));
                  return {};
                }).has_value());
  api::SnapshotEntry rm;
  rm.path = "/f";
  rm.kind = "delete";
  ASSERT_TRUE(wb.Enqueue(ctx_, rm, 0, [](Tx& tx) -> Status {
                  QV_TRY(tx.db().ExecTx(tx, "DELETE FROM entries WHERE path='/f'"));
                  return {};
                }).has_value());
  h = Create("/f");
  Write(h, "b");
  Close(h);
  EXPECT_EQ(Content("/g"), "a");
  EXPECT_EQ(Content("/f"), "b");
  EXPECT_NE(NodeOf("/f").inode_id, NodeOf("/g").inode_id);
}

TEST_F(WriteHandleTest, CreateOverAPathPrunesTheInodeItNamedUnlessNamedElsewhere) {
  StoreFile("/alone", "x");
  StoreFile("/shared", "y");
  api::Entry other = FakeSource::File("/other", 1, "i:/shared");
  Store(other, now_);
  Close(Create("/alone"));
  Close(Create("/shared"));
  EXPECT_EQ(Count("inodes", "inode_id='i:/alone'"), 0);
  EXPECT_EQ(Count("inodes", "inode_id='i:/shared'"), 1);
  EXPECT_EQ(NodeOf("/other").inode_id, "i:/shared");
}

// cp -p: write, chmod, set the times, close. The commit keeps the mode and
// the time set while the file was open.
TEST_F(WriteHandleTest, CommitSendsTheCurrentModeAndTheRightMtime) {
  const int64_t kSet = CacheTest::kT0 - 86400 * kSec;
  struct Case {
    std::string name;
    bool chmod;
    bool set_times;
    bool write_after;
    uint32_t want_mode;
    bool want_set_time;  // else the last write's time
  };
  const std::vector<Case> cases = {
      {"plain", false, false, false, 0644, false},
      {"chmod", true, false, false, 0600, false},
      {"touch", false, true, false, 0644, true},
      {"touch then write", false, true, true, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::to_string(&c - cases.data());
    Handle h = Create(path);
    Advance(kSec);
    Write(h, "content");
    int64_t last_write = now_;
    Advance(kSec);
    if (c.chmod)
      Exec("UPDATE inodes SET mode=384 WHERE inode_id=(SELECT inode_id FROM entries WHERE path='" +
           path + "')");
    if (c.set_times) parts().writers->NoteTimesSet(path, kSet);
    Advance(kSec);
    if (c.write_after) {
      Write(h, "C");
      last_write = now_;
    }
    Advance(kSec);  // the commit comes later
    Close(h);
    const int64_t want = c.want_set_time ? kSet : last_write;
    const JournalRow row = Journal().back();
    EXPECT_EQ(row.payload["mode"], c.want_mode);
    EXPECT_EQ(row.payload["mtime"].get<std::string>(), Rfc3339(want));
    EXPECT_EQ(NodeOf(path).mtime_ns, want);
    EXPECT_EQ(NodeOf(path).mode, c.want_mode);
  }
}

// A new file reaches the service with the owner its row has at the first
// commit: its creator's, or the one given to it while it was open.
TEST_F(WriteHandleTest, FirstCommitOfANewFileNamesItsOwner) {
  struct Case {
    std::string name;
    bool chown;
    uint32_t want_uid, want_gid;
  };
  const Case cases[] = {
      {"creator", false, 65534, 65533},
      {"owner changed while open", true, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::to_string(&c - cases);
    auto made = cache_->Create(path, 0644, Owner{65534, 65533});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->node.uid, 65534u);
    EXPECT_EQ(made->node.gid, 65533u);
    Write(made->handle, "content");
    if (c.chown) {
      Exec(
          "UPDATE inodes SET uid=7, gid=8 WHERE inode_id=(SELECT inode_id FROM entries WHERE "
          "path='" +
          path + "')");
    }
    Close(made->handle);
    const JournalRow row = Journal().back();
    EXPECT_EQ(row.payload["uid"], c.want_uid);
    EXPECT_EQ(row.payload["gid"], c.want_gid);
  }
}

// The final commit fails (the mirror lost the row); the content is kept.
TEST_F(WriteHandleTest, FailedFinalCommitKeepsTheContentInLostFound) {
  Store(FakeSource::Dir("/d"), now_);
  Handle h = Create("/d/f");
  Write(h, "precious");
  Exec("DELETE FROM entries WHERE path='/d/f'");
  auto st = h->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(StagingFiles().empty());
  const std::string lf = dir_ + "/lost+found";
  auto files = Files(lf);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("o%2Fr%2Fd%2Ff@2023")) << files[0];
  EXPECT_TRUE(files[0].ends_with("Z")) << files[0];
  auto content = base::ReadFile(lf + "/" + files[0]);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "precious");
  struct stat sb;
  ASSERT_EQ(::stat((lf + "/" + files[0]).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("quorvel-fs: ")) << logs.back();
  EXPECT_NE(logs.back().find(lf + "/" + files[0]), std::string::npos) << logs.back();
  EXPECT_EQ(parts().writeback->PinCount("/d/f"), 0);
  EXPECT_TRUE(h->Close().has_value());
}

// A crash between a file's creation and its first commit leaves a mirror
// row no journal row sends. Where a queued removal of an earlier file of
// that name pins the path, that row would outlive the drain; the next open
// leaves it out. Files whose creation is queued (a committed file, a hard
// link to it) stay.
TEST_F(WriteHandleTest, ReopenLeavesOutACreationCutShortByACrash) {
  StoreFile("/old", "old bytes");
  ASSERT_TRUE(cache_->Unlink(ctx_, "/old").has_value());
  // What Create writes before the handle's first commit; the crash comes
  // before the handle commits, so the row is all that is left.
  ASSERT_TRUE(InsertPending(*parts().db, *parts().mirror, *parts().writeback, "/old", 0644, now_)
                  .has_value());
  ASSERT_TRUE(InsertPending(*parts().db, *parts().mirror, *parts().writeback, "/lone", 0644, now_)
                  .has_value());
  Close(Create("/kept"));
  ASSERT_TRUE(cache_->Link(ctx_, "/kept", "/kept-link").has_value());
  // A link queued at the name before its removal brought an earlier file.
  StoreFile("/moved", "moved bytes");
  ASSERT_TRUE(cache_->Rename(ctx_, "/moved", "/renamed").has_value());
  ASSERT_TRUE(cache_->Unlink(ctx_, "/renamed").has_value());
  ASSERT_TRUE(
      InsertPending(*parts().db, *parts().mirror, *parts().writeback, "/renamed", 0644, now_)
          .has_value());
  ASSERT_TRUE(cache_->Close().has_value());
  cache_.reset();

  auto c = Cache::Open(&csrc_, Options());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  cache_ = std::move(*c);
  EXPECT_FALSE(Peek(*parts().mirror, "/old").has_value());
  EXPECT_FALSE(Peek(*parts().mirror, "/lone").has_value());
  EXPECT_FALSE(Peek(*parts().mirror, "/renamed").has_value());
  EXPECT_TRUE(Peek(*parts().mirror, "/kept").has_value());
  EXPECT_TRUE(Peek(*parts().mirror, "/kept-link").has_value());
  std::vector<std::string> queued;
  for (const JournalRow& r : Journal()) queued.push_back(r.kind + " " + r.path);
  EXPECT_THAT(queued, ElementsAre("delete /old", "file /kept", "link /kept-link", "link /renamed",
                                  "delete /moved", "delete /renamed"));
  EXPECT_THAT(Logs(), Contains(HasSubstr("3 file(s) created just before a crash")));
}

// Closing the cache commits a handle still open, while the database is
// there.
TEST_F(WriteHandleTest, CacheCloseCommitsOpenHandles) {
  Handle h = Create("/f");
  Write(h, "unsaved");
  ASSERT_TRUE(cache_->Close().has_value());
  EXPECT_EQ(parts().writers->Count(), 0u);
  EXPECT_TRUE(h->Close().has_value());  // already closed
  auto c = Cache::Open(&csrc_, Options());
  ASSERT_TRUE(c.has_value());
  cache_ = std::move(*c);
  auto rows = Journal();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload["oid"].get<std::string>(), base::Sha256Hex("unsaved"));
}

TEST_F(WriteHandleTest, CommitUnderCommitsThePathAndItsSubtreeOnly) {
  std::vector<Handle> hs;
  for (const std::string p : {"/d", "/d/x", "/d/y/z", "/dx", "/e"}) {
    hs.push_back(Create(p));
    Write(hs.back(), "w");
  }
  ASSERT_TRUE(parts().writers->CommitUnder(ctx_, "/d/").has_value());
  std::set<std::string> journaled;
  for (const JournalRow& r : Journal()) journaled.insert(r.path);
  EXPECT_EQ(journaled, (std::set<std::string>{"/d", "/d/x", "/d/y/z"}));
  for (const Handle& h : hs) Close(h);
  EXPECT_EQ(parts().writers->Count(), 0u);
}

TEST_F(WriteHandleTest, RepointMovesPathAndPin) {
  Store(FakeSource::Dir("/a"), now_);
  Store(FakeSource::Dir("/b"), now_);
  Handle in = Create("/a/f");
  Handle out = Create("/ab");
  Write(in, "moved");
  // The rename's mirror change, then the re-pointing.
  Exec("UPDATE entries SET path='/b/f', parent_path='/b' WHERE path='/a/f'");
  parts().writers->Repoint("/a", "/b");
  EXPECT_EQ(in->path(), "/b/f");
  EXPECT_EQ(out->path(), "/ab");
  EXPECT_EQ(parts().writeback->PinCount("/a/f"), 0);
  EXPECT_EQ(parts().writeback->PinCount("/b/f"), 1);
  Close(in);
  Close(out);
  EXPECT_EQ(Journal().front().path, "/b/f");
  EXPECT_EQ(Content("/b/f"), "moved");
}

// The attributes of a file created here and not yet closed (fchown,
// fsetxattr) are changed after the file reaches the journal, so the
// service knows the file when the change arrives.
TEST_F(WriteHandleTest, AttributesOfANewOpenFileFollowItsCreation) {
  Handle h = Create("/n");
  Write(h, "new");
  api::MetaPatch owner;
  owner.uid = 11;
  ASSERT_TRUE(cache_->SetMeta(ctx_, "/n", owner).has_value());
  Write(h, "newer");
  Close(h);
  // The rows coalesce into the creation, which keeps the owner.
  auto rows = Journal();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file");
  EXPECT_EQ(rows[0].payload.value("uid", -1), 11) << rows[0].payload.dump();
  EXPECT_EQ(Content("/n"), "newer");
}

// A name removed while its file is open for writing (unlink, a rename over
// it) is not brought back by the open: the handle still reads and writes
// its staged bytes, commits nothing, and its close throws them away
// without a lost+found copy. A rename the service refuses leaves the
// target's handle writing to its name.
TEST_F(WriteHandleTest, RemovedNameDetachesItsOpenHandles) {
  for (auto [path, content] : {std::pair{"/a", "from a"}, {"/b", "old b"}}) {
    api::Entry e = FakeSource::File(path, 6);
    e.blob_oid = base::Sha256Hex(content);
    csrc_.Put(e);  // the service holds them as well
    StoreFile(path, content);
  }
  StoreFile("/u", "old u");

  Handle u = OpenWrite("/u");
  Write(u, "before");
  ASSERT_TRUE(cache_->Unlink(ctx_, "/u").has_value());
  Write(u, "after!");
  std::string back(6, '\0');
  auto n = u->ReadAt(back, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(back, "after!");
  EXPECT_EQ(u->path(), "");
  Close(u);
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].kind, "delete");
  EXPECT_EQ(parts().writeback->PinCount("/u"), 1);  // the removal's own
  EXPECT_FALSE(Peek(*parts().mirror, "/u").has_value());
  EXPECT_TRUE(Files(dir_ + "/lost+found").empty());
  EXPECT_TRUE(StagingFiles().empty());
  Exec("DELETE FROM journal");  // as if shipped

  // A move offline: the service is never asked, and the handle at the
  // target loses its name to it.
  Handle b = OpenWrite("/b");
  Write(b, "replaced", 0);
  csrc_.SetError(api::MakeAPIError(503, "", "away"));
  auto moved = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  csrc_.SetError(std::nullopt);
  Write(b, "too late", 0);
  Close(b);
  ASSERT_EQ(Journal().size(), 3u);  // the replaced /b goes, then the link, then /a
  EXPECT_EQ(Journal()[0].kind, "delete");
  EXPECT_EQ(Journal()[1].kind, "link");
  EXPECT_EQ(Journal()[2].kind, "delete");
  EXPECT_EQ(Content("/b"), "from a");
  EXPECT_TRUE(StagingFiles().empty());
}

// Handles commit while other threads queue changes to the same paths and
// their parents. Afterwards the counters and pins agree with the journal.
TEST_F(WriteHandleTest, ConcurrentCommitsAndEnqueues) {
  constexpr int kPaths = 4, kRounds = 25, kWriters = 2, kQueuers = 2;
  Store(FakeSource::Dir("/c"), now_);
  std::latch start(kWriters + kQueuers);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string path = "/c/f" + std::to_string((i + t) % kPaths);
        auto c = cache_->Create(path, 0644);
        if (!c) {
          failures++;
          continue;
        }
        if (!c->handle->WriteAt("t" + std::to_string(t) + "i" + std::to_string(i), 0)) failures++;
        if (!c->handle->Commit(ctx_)) failures++;
        if (!c->handle->WriteAt("more", 8)) failures++;
        if (!c->handle->Close()) failures++;
      }
    });
  }
  for (int t = 0; t < kQueuers; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds * 2; ++i) {
        api::SnapshotEntry m;
        m.kind = "meta";
        m.path = i % 3 == 0 ? "/c" : "/c/f" + std::to_string((i + t) % kPaths);
        m.mode = 0600 + i % 8;
        if (!parts().writeback->Enqueue(ctx_, m, 0, nullptr)) failures++;
        parts().writers->NoteTimesSet(m.path, now_);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(parts().writers->Count(), 0u);
  const auto counters = parts().writeback->counters();
  EXPECT_EQ(counters.pending, Count("journal"));
  EXPECT_EQ(counters.staged_by, SqlInt("SELECT COALESCE(SUM(size),0) FROM journal"));
  for (int i = 0; i < kPaths; ++i) {
    const std::string p = "/c/f" + std::to_string(i);
    EXPECT_EQ(parts().writeback->PinCount(p), Count("journal", "path='" + p + "'")) << p;
    EXPECT_EQ(Count("journal", "path='" + p + "' AND kind='file'"), 1) << p;
  }
  EXPECT_EQ(parts().writeback->PinCount("/c"),
            Count("journal", "path='/c'") + Count("journal", "parent='/c'"));
  EXPECT_TRUE(StagingFiles().empty());
}

}  // namespace
}  // namespace quorvel::cache
