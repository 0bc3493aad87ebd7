// The real program on a file system that fills up (a small tmpfs): puts
// answer failure and leave no partial line (a batch put: nothing of it),
// nothing acknowledged is lost, and puts succeed again once space returns.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

class SmallDisk {
 public:
  SmallDisk() : dir_(MakeTempDir()) {
    if (dir_.empty()) return;
    if (::mount("qs-full", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") == 0) {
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
  ASSERT_TRUE(server.Start()) << server.Stderr();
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
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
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

}  // namespace
}  // namespace qs::test
