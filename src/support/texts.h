// The system's own texts, as the GBK bytes that go on the wire and into files.
// Each constant carries its readable form beside it; source files stay UTF-8.
#pragma once

#include <string_view>

namespace qs::texts {
// Holds each fixed text the server sends or writes as bytes already in GBK, spelled with hex
// escapes so the compiler copies them unchanged whatever charset it reads the source in. As inline
// constexpr string_views they have one definition across every file that includes the header and a
// size fixed at compile time. That size counts bytes only, with no terminating null.
inline constexpr std::string_view kWindowTitle = "\xB8\xDF\xD0\xD4\xC4\xDC\xCF\xFB\xCF\xA2\xB6\xD3\xC1\xD0server";  // 高性能消息队列server
// A hex escape takes every hex digit that follows it, so plain text placed right after an escape
// must not begin with 0-9, a-f or A-F. Here the colon after "\xDA" is safe, but "\xDAA" would be
// one escape that is too large for a char. Split the literal into two adjacent literals instead.
inline constexpr std::string_view kPortLabel = "\xB6\xCB\xBF\xDA:";  // 端口:
inline constexpr std::string_view kStartCaption = "\xC6\xF4\xB6\xAF";  // 启动
// Starts with the same four bytes as kStartCaption, so a check that a text begins with
// kStartCaption also matches this one. Compare whole views to tell them apart.
inline constexpr std::string_view kStartSucceeded = "\xC6\xF4\xB6\xAF\xB3\xC9\xB9\xA6";  // 启动成功
inline constexpr std::string_view kStartFailed = "\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC";  // 启动失败
inline constexpr std::string_view kPutOk = "\xC8\xEB\xB6\xD3\xB3\xC9\xB9\xA6";  // 入队成功
inline constexpr std::string_view kPutFailed = "\xC8\xEB\xB6\xD3\xCA\xA7\xB0\xDC";  // 入队失败
// The Latin letters and colon at the end are written as they are because GBK encodes ASCII
// characters as single bytes equal to their ASCII codes.
inline constexpr std::string_view kGetOk = "\xB9\xA7\xCF\xB2\xB3\xF6\xB6\xD3\xC1\xD0\xB3\xC9\xB9\xA6\xA3\xA1\xB6\xA8\xD6\xC6\xB8\xFC\xB6\xE0\xB9\xA6\xC4\xDCQQ:";  // 恭喜出队列成功！定制更多功能QQ:
inline constexpr std::string_view kGetSourceError = "\xD4\xB4\xCA\xFD\xBE\xDD\xB3\xF6\xB4\xED";  // 源数据出错
inline constexpr std::string_view kGetEmpty = "\xB6\xD3\xC1\xD0\xD6\xD0\xC3\xBB\xD3\xD0\xCA\xFD\xBE\xDD\xC1\xCB";  // 队列中没有数据了
inline constexpr std::string_view kDeleteOk = "\xC9\xBE\xB3\xFD\xB3\xC9\xB9\xA6";  // 删除成功
inline constexpr std::string_view kDeleteFailed = "\xC9\xBE\xB3\xFD\xCA\xA7\xB0\xDC";  // 删除失败
inline constexpr std::string_view kBadQueueName = "\xB6\xD3\xC1\xD0\xC3\xFB\xCE\xDE\xD0\xA7";  // 队列名无效
inline constexpr std::string_view kViewOk = "\xB2\xE9\xBF\xB4\xB3\xC9\xB9\xA6";  // 查看成功
inline constexpr std::string_view kViewTaken = "\xB8\xC3\xCE\xBB\xD6\xC3\xD2\xD1\xB3\xF6\xB6\xD3";  // 该位置已出队
inline constexpr std::string_view kViewNotPut = "\xB8\xC3\xCE\xBB\xD6\xC3\xC9\xD0\xCE\xB4\xC8\xEB\xB6\xD3";  // 该位置尚未入队
inline constexpr std::string_view kViewBadRequest = "\xB2\xE9\xBF\xB4\xB2\xCE\xCA\xFD\xCE\xDE\xD0\xA7";  // 查看参数无效
inline constexpr std::string_view kViewPassedOver = "\xB8\xC3\xCE\xBB\xD6\xC3\xC3\xBB\xD3\xD0\xCF\xFB\xCF\xA2";  // 该位置没有消息
inline constexpr std::string_view kBadCount = "\xCA\xFD\xC1\xBF\xB2\xCE\xCA\xFD\xCE\xDE\xD0\xA7";  // 数量参数无效
inline constexpr std::string_view kStatusQueues = "\xB6\xD3\xC1\xD0";  // 队列
inline constexpr std::string_view kStatusWaiting = "\xB5\xC8\xB4\xFD\xCF\xFB\xCF\xA2";  // 等待消息
inline constexpr std::string_view kStatusRate = "\xC7\xEB\xC7\xF3/\xC3\xEB";  // 请求/秒
inline constexpr std::string_view kKindLock = "\xD0\xED\xBF\xC9\xD6\xA4";  // 许可证
inline constexpr std::string_view kKindPutPosition = "\xC8\xEB\xB6\xD3\xCE\xBB\xD6\xC3";  // 入队位置
inline constexpr std::string_view kKindGetPosition = "\xB3\xF6\xB6\xD3\xCE\xBB\xD6\xC3";  // 出队位置
inline constexpr std::string_view kKindWriteHandle = "\xCE\xC4\xBC\xFE\xBA\xC5";  // 文件号
inline constexpr std::string_view kKindReadHandle = "\xB6\xC1\xCE\xC4\xBC\xFE\xBA\xC5";  // 读文件号
// Used as a file name, it names the file by these GBK bytes on a filesystem that keeps names as
// raw bytes. Those bytes differ from the UTF-8 spelling of the same name, so paths must be built
// from this constant to match.
inline constexpr std::string_view kStateFileName = "\xB6\xD3\xC1\xD0\xBC\xC7\xD2\xE4.txt";  // 队列记忆.txt
// Each of these six units is one two-byte GBK character, so any width or padding taken from size()
// counts two per character.
inline constexpr std::string_view kYear = "\xC4\xEA";  // 年
inline constexpr std::string_view kMonth = "\xD4\xC2";  // 月
inline constexpr std::string_view kDay = "\xC8\xD5";  // 日
inline constexpr std::string_view kHour = "\xCA\xB1";  // 时
inline constexpr std::string_view kMinute = "\xB7\xD6";  // 分
inline constexpr std::string_view kSecond = "\xC3\xEB";  // 秒
inline constexpr std::string_view kHelpHeading = "HTTP\xBD\xD3\xBF\xDA:";  // HTTP接口:
inline constexpr std::string_view kHelpPut = "\xC8\xEB\xB6\xD3\xC1\xD0:";  // 入队列:
inline constexpr std::string_view kHelpGet = "\xB3\xF6\xB6\xD3\xC1\xD0:";  // 出队列:
inline constexpr std::string_view kHelpSee = "\xB2\xE9\xBF\xB4\xB6\xD3\xC1\xD0:";  // 查看队列:
inline constexpr std::string_view kHelpDel = "\xC9\xBE\xB3\xFD\xB6\xD3\xC1\xD0:";  // 删除队列:

inline constexpr std::string_view kQueueFull = "\xB6\xD3\xC1\xD0\xD2\xD1\xC2\xFA";  // 队列已满
inline constexpr std::string_view kDiskLow = "\xB4\xC5\xC5\xCC\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3";  // 磁盘空间不足

// Batch puts (many messages in one request body).
inline constexpr std::string_view kBatchEmpty = "\xC5\xFA\xC1\xBF\xCF\xFB\xCF\xA2\xCE\xAA\xBF\xD5";  // 批量消息为空
// All three batch texts share their first eight bytes with kBatchEmpty, so only a comparison of
// whole views tells them apart.
inline constexpr std::string_view kBatchMalformed = "\xC5\xFA\xC1\xBF\xCF\xFB\xCF\xA2\xB8\xF1\xCA\xBD\xB4\xED\xCE\xF3";  // 批量消息格式错误
inline constexpr std::string_view kBatchTooMany = "\xC5\xFA\xC1\xBF\xCF\xFB\xCF\xA2\xB9\xFD\xB6\xE0";  // 批量消息过多

// Leases and receipts.
inline constexpr std::string_view kAckOk = "\xC8\xB7\xC8\xCF\xB3\xC9\xB9\xA6";  // 确认成功
inline constexpr std::string_view kReleaseOk = "\xCA\xCD\xB7\xC5\xB3\xC9\xB9\xA6";  // 释放成功
inline constexpr std::string_view kTouchOk = "\xD0\xF8\xC6\xDA\xB3\xC9\xB9\xA6";  // 续期成功
inline constexpr std::string_view kBadReceipt = "\xBB\xD8\xD6\xB4\xCE\xDE\xD0\xA7";  // 回执无效
inline constexpr std::string_view kStaleReceipt = "\xBB\xD8\xD6\xB4\xD2\xD1\xB9\xFD\xC6\xDA\xA3\xAC\xCF\xFB\xCF\xA2\xD2\xD1\xD4\xD9\xB4\xCE\xB7\xA2\xB3\xF6";  // 回执已过期，消息已再次发出
inline constexpr std::string_view kAlreadyAcknowledged = "\xCF\xFB\xCF\xA2\xD2\xD1\xC8\xB7\xC8\xCF";  // 消息已确认
inline constexpr std::string_view kMessageSettled = "\xCF\xFB\xCF\xA2\xD2\xD1\xB2\xBB\xD4\xDA\xCD\xBE\xD6\xD0";  // 消息已不在途中
inline constexpr std::string_view kBadLease = "\xD7\xE2\xC6\xDA\xCE\xDE\xD0\xA7";  // 租期无效
inline constexpr std::string_view kBadDelay = "\xD1\xD3\xB3\xD9\xCE\xDE\xD0\xA7";  // 延迟无效
inline constexpr std::string_view kInFlightFull = "\xD4\xDA\xCD\xBE\xCF\xFB\xCF\xA2\xD2\xD1\xB4\xEF\xC9\xCF\xCF\xDE";  // 在途消息已达上限
inline constexpr std::string_view kAckFailed = "\xC8\xB7\xC8\xCF\xCA\xA7\xB0\xDC";  // 确认失败
inline constexpr std::string_view kNoSuchQueue = "\xB6\xD3\xC1\xD0\xB2\xBB\xB4\xE6\xD4\xDA";  // 队列不存在

}  // namespace qs::texts
