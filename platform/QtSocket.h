// ISocket over QTcpSocket. Lives on the thread whose event loop delivers its notifications.
#pragma once

#include <QMetaObject>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"

class QTcpSocket;

namespace platform {

class QtSocket final : public ISocket {
 public:
  // At most this many received bytes wait in the socket to be read; the peer is held back
  // (by TCP) until GetData makes room.
  static constexpr std::int64_t kReadBufferBytes = 1 << 20;

  QtSocket();
  ~QtSocket() override;
  QtSocket(const QtSocket&) = delete;
  QtSocket& operator=(const QtSocket&) = delete;

  void SetEvents(ISocketEvents* events) override { events_ = events; }
  void SetRemoteHost(std::string_view host) override { host_ = host; }
  void SetRemotePort(std::int32_t port) override { port_ = port; }
  // Failed when the host is empty or the port is outside 1..65535.
  [[nodiscard]] SocketStatus Connect() override;
  [[nodiscard]] SocketStatus SendData(std::string_view bytes) override;
  void GetData(std::string& into) override;
  void Close() override;

 private:
  enum class Retire : std::uint8_t { Now, Queued };

  void Wire(QTcpSocket* socket);
  // Cuts the current QTcpSocket loose from this object and lets it close and delete itself.
  void Detach(Retire how);
  void OnConnected();
  void OnLost();
  void NotifyData();
  void ScheduleData();

  ISocketEvents* events_ = nullptr;
  std::string host_;
  std::int32_t port_ = 0;
  QTcpSocket* socket_ = nullptr;
  std::vector<QMetaObject::Connection> connections_;
  // Unread bytes of a connection that has gone away, so GetData still returns them.
  std::string leftover_;
  // Shared with queued calls so they can tell whether this object still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Bumped whenever socket_ changes, so queued calls for an older connection do nothing.
  std::uint64_t generation_ = 0;
  bool established_ = false;
  bool inConnect_ = false;
  bool inDataArrival_ = false;
  bool dataScheduled_ = false;
  std::int64_t readDuringArrival_ = 0;
};

}  // namespace platform
