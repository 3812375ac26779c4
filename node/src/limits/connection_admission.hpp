// Whether an accepted connection (or a request forwarded by a trusted proxy)
// may stay: at most so many open in all and per client network (an IPv4
// address, an IPv6 prefix: client_network.hpp). Thread-safe: connections are
// admitted on the acceptor's strand and end on their connections' event
// loops.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace vondrel {

class ConnectionAdmission {
 public:
  ConnectionAdmission(std::size_t max_total, std::size_t max_per_address,
                      unsigned ipv6_prefix = 64);
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // An admitted connection's place. Frees it when destroyed. Must not
  // outlive the admission.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class ConnectionAdmission;
    ConnectionAdmission* admission_ = nullptr;
    boost::asio::ip::address network_;
    bool per_network_ = true;
  };

  enum class Refusal { total, per_address };

  // A place for one more connection from `address`, or why there is none.
  // `per_address`: false for a trusted proxy's connection, which counts in
  // the total only (its clients are counted request by request).
  // `replacing`: a connection is being closed to make room, so the total
  // may be passed by this one until it has ended.
  std::variant<Ticket, Refusal> admit(const boost::asio::ip::address& address,
                                      bool per_address = true, bool replacing = false);

  std::size_t max_total() const { return max_total_; }
  std::size_t open() const;

 private:
  void release(const boost::asio::ip::address& network, bool per_network);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const unsigned ipv6_prefix_;
  mutable std::mutex mutex_;  // guards the two below
  std::size_t open_ = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace vondrel
