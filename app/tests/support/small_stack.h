#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace movaro::test_support {

// Runs `work` on a thread with the 512 KB stack that secondary threads get on macOS, where the
// heavy steps of App run; returns when it is done.
inline void onSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int started = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("cannot start a thread");
  pthread_join(thread, nullptr);
}

}  // namespace movaro::test_support
