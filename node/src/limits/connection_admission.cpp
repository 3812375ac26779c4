#include "limits/connection_admission.hpp"

#include <utility>

#include "limits/client_network.hpp"

namespace vondrel {

ConnectionAdmission::ConnectionAdmission(std::size_t max_total, std::size_t max_per_address,
                                         unsigned ipv6_prefix)
    : max_total_(max_total), max_per_address_(max_per_address), ipv6_prefix_(ipv6_prefix) {}

ConnectionAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)),
      network_(other.network_),
      per_network_(other.per_network_) {}

ConnectionAdmission::Ticket& ConnectionAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::exchange(other.admission_, nullptr);
    network_ = other.network_;
    per_network_ = other.per_network_;
  }
  return *this;
}

void ConnectionAdmission::Ticket::release() {
  if (admission_ != nullptr) std::exchange(admission_, nullptr)->release(network_, per_network_);
}

std::variant<ConnectionAdmission::Ticket, ConnectionAdmission::Refusal> ConnectionAdmission::admit(
    const boost::asio::ip::address& address, bool per_address, bool replacing) {
  const auto network = network_key(address, ipv6_prefix_);
  std::lock_guard lock(mutex_);
  if (open_ >= max_total_ && !replacing) return Refusal::total;
  if (per_address) {
    std::size_t& from_network = per_address_[network];
    if (from_network >= max_per_address_) {
      if (from_network == 0) per_address_.erase(network);
      return Refusal::per_address;
    }
    ++from_network;
  }
  ++open_;
  Ticket ticket;
  ticket.admission_ = this;
  ticket.network_ = network;
  ticket.per_network_ = per_address;
  return ticket;
}

std::size_t ConnectionAdmission::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionAdmission::release(const boost::asio::ip::address& network, bool per_network) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!per_network) return;
  const auto it = per_address_.find(network);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace vondrel
