#include "limits/connection_admission.hpp"

#include <utility>

namespace vondrel {

ConnectionAdmission::ConnectionAdmission(std::size_t max_total, std::size_t max_per_address)
    : max_total_(max_total), max_per_address_(max_per_address) {}

ConnectionAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), address_(other.address_) {}

ConnectionAdmission::Ticket& ConnectionAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::exchange(other.admission_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

void ConnectionAdmission::Ticket::release() {
  if (admission_ != nullptr) std::exchange(admission_, nullptr)->release(address_);
}

std::variant<ConnectionAdmission::Ticket, ConnectionAdmission::Refusal> ConnectionAdmission::admit(
    const boost::asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  if (open_ >= max_total_) return Refusal::total;
  std::size_t& from_address = per_address_[address];
  if (from_address >= max_per_address_) return Refusal::per_address;
  ++from_address;
  ++open_;
  Ticket ticket;
  ticket.admission_ = this;
  ticket.address_ = address;
  return ticket;
}

std::size_t ConnectionAdmission::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionAdmission::release(const boost::asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  --open_;
  const auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace vondrel
