// The real program on a file system that fills up (a small tmpfs): puts
// answer failure and leave no partial line (a batch put: nothing of it),
// nothing acknowledged is lost, and puts succeed again once space returns.
// With --min-free-disk, puts are refused before the disk is full, while
// gets and dels go on.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size = "512k") : dir_(MakeTempDir()) {
    if (dir_.empty()) return;
    const std::string options = "size=" + size;
    if (::mount("qs-full", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string reason_;
};

int State(const std::string& body, rapidjson::Document* d) {
  d->Parse(body.c_str(), body.size());
  return d->IsObject() && d->HasMember("state") ? (*d)["state"].GetInt() : -1;
}

TEST(DiskFull, PutsFailCleanlyAndRecoverWhenSpaceReturns) {
  SmallDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.Reason();
  // Space to give back later.
  const std::string filler = disk.Dir() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(128 * 1024, 'f');

  ServerProcess server(disk.Dir() + "/run");
  fs::create_directories(server.Dir());
  // Without the free-disk guard: the writes themselves fail.
  ASSERT_TRUE(server.Start({"--min-free-disk", "0"})) << server.Stderr();
  const std::string payload(900, 'x');
  std::vector<int64_t> stored;
  int failed = 0;
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  for (int i = 0; i < 2000 && failed < 20; ++i) {
    ASSERT_TRUE(connection.Send(
        MakeRequest("GET", "/type=put&name=q&data=" + std::to_string(i) + payload)));
    auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    rapidjson::Document d;
    const int state = State(response->body, &d);
    ASSERT_TRUE(state == 0 || state == 1) << response->body;
    if (state == 1) {
      // A failed put uses up no position.
      ASSERT_EQ(d["putpos"].GetInt64(), static_cast<int64_t>(stored.size()));
      stored.push_back(d["putpos"].GetInt64());
    } else {
      ++failed;
    }
  }
  ASSERT_GT(failed, 0) << "the disk never filled up";
  ASSERT_FALSE(stored.empty());
  // No partial line: the segment ends with a whole line.
  std::ifstream in(server.Dir() + "/data/q/0.txt", std::ios::binary);
  const std::string segment((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(segment.size(), 2u);
  EXPECT_EQ(segment.substr(segment.size() - 2), "\r\n");

  fs::remove(filler);
  rapidjson::Document d;
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=put&name=q&data=after")));
  auto response = connection.ReadResponse();
  ASSERT_TRUE(response);
  ASSERT_EQ(State(response->body, &d), 1) << response->body;
  stored.push_back(d["putpos"].GetInt64());

  // Every acknowledged message comes back, in order, each as its own
  // position.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=get&name=q")));
    response = connection.ReadResponse();
    ASSERT_TRUE(response);
    ASSERT_EQ(State(response->body, &d), 1) << response->body;
    EXPECT_EQ(d["pos"].GetInt64(), stored[i]);
  }
  EXPECT_EQ(std::string(d["data"].GetString()), "after|" + std::to_string(stored.back()));
  connection.Close();
  EXPECT_EQ(server.Terminate().code, 0);
}

TEST(DiskFull, ABatchThatDoesNotFitStoresNothingAndUsesUpNoPosition) {
  SmallDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.Reason();
  const std::string filler = disk.Dir() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(128 * 1024, 'f');

  ServerProcess server(disk.Dir() + "/run");
  fs::create_directories(server.Dir());
  ASSERT_TRUE(server.Start({"--body-data", "--min-free-disk", "0"})) << server.Stderr();
  const std::string segmentPath = server.Dir() + "/data/q/0.txt";
  auto segmentBytes = [&] {
    std::ifstream in(segmentPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Batches of 20 messages of 900 bytes, as netstrings.
  auto batchFrom = [](int64_t first) {
    std::string body;
    for (int64_t p = first; p < first + 20; ++p) {
      const std::string message = std::to_string(p) + std::string(900, 'x');
      body += std::to_string(message.size()) + ":" + message + ",";
    }
    return body;
  };
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  auto put = [&](const std::string& body, rapidjson::Document* d) {
    EXPECT_TRUE(connection.Send(
        MakeRequest("PUT", "/type=put&name=q&batch=1",
                    "Content-Length: " + std::to_string(body.size()) + "\r\n") +
        body));
    auto response = connection.ReadResponse();
    return response ? State(response->body, d) : -1;
  };
  int64_t next = 0;
  int failed = 0;
  for (int i = 0; i < 100 && failed < 3; ++i) {
    const std::string before = segmentBytes();
    rapidjson::Document d;
    const int state = put(batchFrom(next), &d);
    ASSERT_TRUE(state == 0 || state == 1);
    if (state == 1) {
      ASSERT_EQ(d["putpos"].GetInt64(), next);
      ASSERT_EQ(d["lastpos"].GetInt64(), next + 19);
      next += 20;
    } else {
      // Refused whole: not a byte of it stays, no position is used up.
      ++failed;
      EXPECT_EQ(d["count"].GetInt64(), 0);
      EXPECT_EQ(d["putpos"].GetInt64(), next);
      EXPECT_TRUE(segmentBytes() == before) << "a failed batch left bytes behind";
    }
  }
  ASSERT_GT(failed, 0) << "the disk never filled up";
  ASSERT_GT(next, 0);

  fs::remove(filler);
  rapidjson::Document d;
  ASSERT_EQ(put(batchFrom(next), &d), 1);
  ASSERT_EQ(d["putpos"].GetInt64(), next);
  next += 20;
  // Every message of every batch stored comes back, in order.
  for (int64_t p = 0; p < next; ++p) {
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=get&name=q")));
    auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    ASSERT_EQ(State(response->body, &d), 1) << response->body;
    ASSERT_EQ(d["pos"].GetInt64(), p);
    ASSERT_EQ(std::string(d["data"].GetString()),
              std::to_string(p) + std::string(900, 'x') + "|" + std::to_string(p));
  }
  connection.Close();
  EXPECT_EQ(server.Terminate().code, 0);
}

// 磁盘空间不足 (GBK)
const std::string kDiskLow = "\xB4\xC5\xC5\xCC\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3";

uint64_t FreeBytes(const std::string& path) {
  struct statvfs info;
  return ::statvfs(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.f_bavail) * info.f_frsize
                                             : 0;
}

// The value of an unlabelled sample in a metrics text; -1 when missing.
double MetricValue(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

std::string Metrics(uint16_t port) {
  RawConnection admin;
  if (!admin.Connect(port) || !admin.Send(MakeRequest("GET", "/metrics"))) return "";
  auto response = admin.ReadResponse();
  return response ? response->body : "";
}

// The guard's threshold as bytes and as a percentage of the 1 MiB tmpfs.
class FreeDiskGuard : public ::testing::TestWithParam<const char*> {};

TEST_P(FreeDiskGuard, RefusesPutsBeforeTheDiskIsFullAndTakesThemAgainOnceSpaceReturns) {
  SmallDisk disk("1m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.Reason();
  const std::string filler = disk.Dir() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(256 * 1024, 'f');

  ServerProcess server(disk.Dir() + "/run");
  fs::create_directories(server.Dir());
  ASSERT_TRUE(
      server.Start({"--min-free-disk", GetParam(), "--admin", "127.0.0.1:0", "--body-data"}))
      << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  EXPECT_EQ(MetricValue(Metrics(admin), "queueserver_disk_free_threshold_bytes"), 384 * 1024);

  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  auto request = [&](const std::string& path, rapidjson::Document* d) {
    EXPECT_TRUE(connection.Send(MakeRequest("GET", path)));
    auto response = connection.ReadResponse();
    EXPECT_TRUE(response);
    return response ? State(response->body, d) : -1;
  };
  // Fast puts, as fast as one connection goes: the guard counts what they
  // write, and refuses before the file system says it is low.
  const std::string payload(900, 'x');
  std::vector<int64_t> stored;
  int refused = 0;
  for (int i = 0; i < 2000 && refused < 20; ++i) {
    rapidjson::Document d;
    const int state = request("/type=put&name=q&data=" + std::to_string(i) + payload, &d);
    ASSERT_TRUE(state == 0 || state == 1);
    if (state == 1) {
      ASSERT_EQ(refused, 0) << "a put was stored after one was refused";
      ASSERT_EQ(d["putpos"].GetInt64(), static_cast<int64_t>(stored.size()));
      stored.push_back(d["putpos"].GetInt64());
    } else {
      // The guard's refusal, not a failed write, and no position used up.
      ASSERT_EQ(std::string(d["msg"].GetString()), kDiskLow);
      ASSERT_EQ(d["putpos"].GetInt64(), static_cast<int64_t>(stored.size()));
      ++refused;
    }
  }
  ASSERT_GT(refused, 0) << "no put was refused";
  ASSERT_GT(stored.size(), 50u);
  // Refused with room to spare: well above nothing, near the threshold.
  EXPECT_GT(FreeBytes(disk.Dir()), 300u * 1024);
  {
    // A put that would make a queue makes none.
    rapidjson::Document d;
    EXPECT_EQ(request("/type=put&name=other&data=x", &d), 0);
    EXPECT_EQ(std::string(d["msg"].GetString()), kDiskLow);
    EXPECT_FALSE(fs::exists(server.Dir() + "/data/other"));
    // Nor does a batch put store anything, in the queue or in a new one.
    for (const char* name : {"q", "other"}) {
      const std::string body = "1:a,1:b,";
      EXPECT_TRUE(connection.Send(
          MakeRequest("PUT", std::string("/type=put&batch=1&name=") + name,
                      "Content-Length: " + std::to_string(body.size()) + "\r\n") +
          body));
      auto response = connection.ReadResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(State(response->body, &d), 0);
      EXPECT_EQ(std::string(d["msg"].GetString()), kDiskLow);
      EXPECT_EQ(d["count"].GetInt64(), 0);
    }
    EXPECT_FALSE(fs::exists(server.Dir() + "/data/other"));
  }
  const std::string metrics = Metrics(admin);
  EXPECT_EQ(MetricValue(metrics, "queueserver_puts_refused_for_disk"), 1) << metrics;
  EXPECT_GE(MetricValue(metrics, "queueserver_puts_refused_for_disk_total"), refused + 1);
  EXPECT_LT(MetricValue(metrics, "queueserver_disk_free_bytes"), 384 * 1024 + 64 * 1024);

  // Consumers go on: a get takes the first message, a see and a del work.
  std::size_t taken = 0;
  {
    rapidjson::Document d;
    ASSERT_EQ(request("/type=get&name=q", &d), 1);
    EXPECT_EQ(d["pos"].GetInt64(), stored[taken++]);
    EXPECT_EQ(request("/type=see&name=q", &d), -1);  // a see has no state
    EXPECT_EQ(d["putpos"].GetInt64(), static_cast<int64_t>(stored.size()));
  }

  // Space returns: puts are taken again, on their own, within a moment.
  fs::remove(filler);
  int64_t after = -1;
  for (int i = 0; i < 100 && after < 0; ++i) {
    rapidjson::Document d;
    const int state = request("/type=put&name=q&data=after", &d);
    if (state == 1) {
      after = d["putpos"].GetInt64();
    } else {
      ASSERT_EQ(std::string(d["msg"].GetString()), kDiskLow);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(after, static_cast<int64_t>(stored.size())) << "puts were not taken again";
  stored.push_back(after);
  EXPECT_EQ(MetricValue(Metrics(admin), "queueserver_puts_refused_for_disk"), 0);

  // Exactly the messages answered state 1 come out, in order.
  rapidjson::Document d;
  for (; taken < stored.size(); ++taken) {
    ASSERT_EQ(request("/type=get&name=q", &d), 1);
    EXPECT_EQ(d["pos"].GetInt64(), stored[taken]);
  }
  EXPECT_EQ(std::string(d["data"].GetString()), "after|" + std::to_string(after));
  EXPECT_EQ(request("/type=get&name=q", &d), 0);
  EXPECT_EQ(request("/type=del&name=q", &d), 1);
  connection.Close();
  EXPECT_EQ(server.Terminate().code, 0);
  // The log says when refusing began and when it ended.
  EXPECT_NE(server.Stderr().find("puts are refused"), std::string::npos) << server.Stderr();
  EXPECT_NE(server.Stderr().find("puts are taken again"), std::string::npos) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(BytesAndPercent, FreeDiskGuard, ::testing::Values("384K", "37.5%"));

}  // namespace
}  // namespace qs::test
