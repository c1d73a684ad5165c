#pragma once
// Runs a function on a thread with a small stack: a walk that recursed once per level of a deep
// tree would overflow it, so deep inputs prove the code keeps its stacks on the heap.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace vornelith::semantic_diff {

inline void run_on_small_stack(const std::function<void()>& fn, size_t stack_bytes = 256 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace vornelith::semantic_diff
