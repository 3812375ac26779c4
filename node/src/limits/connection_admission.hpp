// Whether an accepted connection may stay: at most so many open connections
// in all and per client address. Thread-safe: connections are admitted on
// the acceptor's strand and end on their connections' event loops.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace vondrel {

class ConnectionAdmission {
 public:
  ConnectionAdmission(std::size_t max_total, std::size_t max_per_address);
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
    boost::asio::ip::address address_;
  };

  enum class Refusal { total, per_address };

  // A place for one more connection from `address`, or why there is none.
  std::variant<Ticket, Refusal> admit(const boost::asio::ip::address& address);

  std::size_t max_total() const { return max_total_; }
  std::size_t open() const;

 private:
  void release(const boost::asio::ip::address& address);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  mutable std::mutex mutex_;  // guards the two below
  std::size_t open_ = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace vondrel
