#include "common/connection_gate.hpp"

#include <utility>

namespace vornelith::net {

struct ConnectionGate::State {
  struct Entry {
    std::string key;  // the peer before authentication, the client after
    bool authenticated = false;
    std::function<void()> close;
  };

  explicit State(ConnectionCaps c) : caps(c) {}

  // Takes the entry out of the counts; its close is returned to be called.
  std::function<void()> evict(std::map<uint64_t, Entry>::iterator it) {
    auto close = std::move(it->second.close);
    forget(it);
    return close;
  }

  void forget(std::map<uint64_t, Entry>::iterator it) {
    auto& counts = it->second.authenticated ? clients : peers;
    if (auto c = counts.find(it->second.key); c != counts.end() && --c->second == 0) counts.erase(c);
    entries.erase(it);
  }

  // The oldest unauthenticated entry, of `peer` when given.
  std::map<uint64_t, Entry>::iterator oldest_unauthenticated(const std::string* peer) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (!it->second.authenticated && (!peer || it->second.key == *peer)) return it;
    return entries.end();
  }

  const ConnectionCaps caps;
  mutable std::mutex mutex;
  std::map<uint64_t, Entry> entries;  // by id, so the oldest comes first
  std::unordered_map<std::string, size_t> peers;
  std::unordered_map<std::string, size_t> clients;
  uint64_t next_id = 0;
};

ConnectionGate::ConnectionGate(ConnectionCaps caps) : state_(std::make_shared<State>(caps)) {}

std::shared_ptr<ConnectionGate::Ticket> ConnectionGate::admit(const std::string& peer, std::function<void()> close) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (auto c = s.peers.find(peer); c != s.peers.end() && c->second >= s.caps.per_peer) {
    if (auto it = s.oldest_unauthenticated(&peer); it != s.entries.end()) {
      if (auto f = s.evict(it)) f();
    }
  }
  if (s.entries.size() >= s.caps.total) {
    auto it = s.oldest_unauthenticated(nullptr);
    if (it == s.entries.end()) return nullptr;
    if (auto f = s.evict(it)) f();
  }
  const uint64_t id = s.next_id++;
  s.entries.emplace(id, State::Entry{peer, false, std::move(close)});
  ++s.peers[peer];
  return std::shared_ptr<Ticket>(new Ticket(state_, id));
}

size_t ConnectionGate::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

ConnectionGate::Ticket::~Ticket() {
  std::function<void()> close;
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->entries.find(id_); it != state_->entries.end()) {
    close = std::move(it->second.close);  // destroyed once the lock is let go
    state_->forget(it);
  }
}

bool ConnectionGate::Ticket::authenticated(const std::string& client) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  auto it = s.entries.find(id_);
  if (it == s.entries.end()) return false;
  auto& e = it->second;
  if (e.authenticated && e.key == client) return true;
  if (auto c = s.clients.find(client); c != s.clients.end() && c->second >= s.caps.per_client) return false;
  auto& counts = e.authenticated ? s.clients : s.peers;
  if (auto c = counts.find(e.key); c != counts.end() && --c->second == 0) counts.erase(c);
  e.authenticated = true;
  e.key = client;
  ++s.clients[client];
  return true;
}

void ConnectionGate::Ticket::set_close(std::function<void()> close) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->entries.find(id_); it != state_->entries.end()) it->second.close = std::move(close);
}

}  // namespace vornelith::net
