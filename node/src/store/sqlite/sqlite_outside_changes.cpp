#include "store/sqlite/sqlite_outside_changes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "store/sqlite/sqlite_connection.hpp"

namespace vondrel {

namespace {
// The start of the -shm file: the WAL index header's two copies lie in it.
// SQLite sizes the file in 32 KiB steps, and never shrinks it while a
// connection of this process has the database open.
constexpr std::size_t kMappedBytes = 4096;
}  // namespace

struct SqliteOutsideChanges::Watch {
  SqliteConnection db;
  SqliteStatement data_version;
  SqliteStatement latest_restore;
  // data_version when this connection last caught up; -1 before its first.
  std::int64_t seen = -1;
};

SqliteOutsideChanges::SqliteOutsideChanges(std::filesystem::path database_file)
    : database_file_(std::move(database_file)) {
  static std::atomic<std::uint64_t> next_id{1};
  id_ = next_id.fetch_add(1);
}

SqliteOutsideChanges::~SqliteOutsideChanges() {
  if (shm_ != nullptr) ::munmap(const_cast<unsigned char*>(shm_), kMappedBytes);
}

Result<std::unique_ptr<SqliteOutsideChanges>> SqliteOutsideChanges::open(
    std::filesystem::path database_file) {
  std::unique_ptr<SqliteOutsideChanges> changes(new SqliteOutsideChanges(std::move(database_file)));
  auto watch = changes->open_watch();
  if (!watch) return watch.error();
  // Restores logged before the cache held anything need no clear.
  auto row = (*watch)->latest_restore.step();
  if (!row) return row.error();
  changes->restore_seq_ = *row ? (*watch)->latest_restore.column_int64(0) : 0;
  (*watch)->latest_restore.reset();
  changes->idle_.push_back(std::move(*watch));
  // The watch connection has read the database in WAL mode: the -shm file
  // exists, and this process keeps it open (and whole) while it runs.
  std::filesystem::path shm = changes->database_file_;
  shm += "-shm";
  const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error{"cannot open " + shm.string() + ": " + std::strerror(errno)};
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(kMappedBytes)) {
    mapped = ::mmap(nullptr, kMappedBytes, PROT_READ, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return Error{"cannot map the WAL index " + shm.string()};
  changes->shm_ = static_cast<const unsigned char*>(mapped);
  return changes;
}

Result<std::unique_ptr<SqliteOutsideChanges::Watch>> SqliteOutsideChanges::open_watch() {
  auto db = SqliteConnection::open(database_file_, false);
  if (!db) return db.error();
  if (Status st = db->execute("PRAGMA query_only=1"); !st) return st.error();
  auto watch = std::make_unique<Watch>(Watch{std::move(*db), {}, {}});
  auto version = watch->db.prepare("PRAGMA data_version");
  if (!version) return version.error();
  watch->data_version = std::move(*version);
  auto latest = watch->db.prepare("SELECT coalesce(max(seq), 0) FROM restore_log");
  if (!latest) return latest.error();
  watch->latest_restore = std::move(*latest);
  return watch;
}

bool SqliteOutsideChanges::read_header(Header& header) const {
  // Another process writes these words while they are read: word by word,
  // as atomic loads. SQLite's writers store copy 1, then copy 0, with a
  // barrier between; reading copy 0 first, then copy 1, a read that
  // overlaps a write sees them differ.
  constexpr std::size_t kWords = sizeof(Header) / sizeof(std::uint32_t);
  const auto* words = reinterpret_cast<const std::uint32_t*>(shm_);
  std::uint32_t copy[kWords];
  for (std::size_t i = 0; i < kWords; ++i) {
    copy[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
  }
  std::memcpy(header.data(), copy, sizeof copy);
  // The two copies agree, and the index is initialised (isInit, byte 12).
  constexpr std::size_t kCopy = 48;
  return std::memcmp(header.data(), header.data() + kCopy, kCopy) == 0 && header[12] == 1;
}

Status SqliteOutsideChanges::catch_up(RecordCache& cache) {
  // The header as it read before this thread's latest full check began.
  struct Checked {
    std::uint64_t owner = 0;  // id_ of the check it belongs to; 0: none
    Header header{};
  };
  thread_local Checked checked;
  Header now{};
  const bool whole = read_header(now);
  if (whole && checked.owner == id_ && checked.header == now) return Status::success();
  Status done = full_check(cache);
  if (done && whole) {
    // Everything committed up to `now` has been looked at.
    checked.owner = id_;
    checked.header = now;
  }
  return done;
}

Status SqliteOutsideChanges::full_check(RecordCache& cache) {
  std::unique_ptr<Watch> watch;
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      watch = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!watch) {
    auto opened = open_watch();
    if (!opened) return opened.error();
    watch = std::move(*opened);
  }
  auto give_back = [this, &watch] {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(watch));
  };

  auto row = watch->data_version.step();
  const std::int64_t version = (row && *row) ? watch->data_version.column_int64(0) : -1;
  watch->data_version.reset();
  if (!row || !*row) {
    give_back();
    return row ? Status(Error{"PRAGMA data_version gave no row"}) : Status(row.error());
  }
  if (version != watch->seen) {
    // Something was committed since this connection last looked: this
    // node's writer (which keeps the cache current itself), or a restore
    // from outside, which the restore log shows.
    auto logged = watch->latest_restore.step();
    const std::int64_t seq = (logged && *logged) ? watch->latest_restore.column_int64(0) : 0;
    watch->latest_restore.reset();
    if (!logged) {
      give_back();
      return logged.error();
    }
    {
      std::lock_guard lock(restores_mutex_);
      if (seq != restore_seq_) {
        cache.clear();
        restore_seq_ = seq;
      }
    }
    watch->seen = version;
  }
  give_back();
  return Status::success();
}

}  // namespace vondrel
