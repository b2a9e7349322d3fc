#pragma once
// A fake phone backend put in place in one application's phones: a fresh application of its own, or
// the one given (a harness's). The backend goes with that application's state.
#include <memory>
#include <utility>

#include "phone/phone_access.h"
#include "platform/phone_fake.h"

namespace kolvanet::test {

class ScopedFakePhones {
 public:
  explicit ScopedFakePhones(AppHandle in = AppHandle(std::make_shared<AppCore>())) : app(std::move(in)) {
    set_phone_backend(app, backend);
  }
  ScopedFakePhones(const ScopedFakePhones&) = delete;
  ScopedFakePhones& operator=(const ScopedFakePhones&) = delete;

  AppHandle app;
  std::shared_ptr<FakePhoneBackend> backend = std::make_shared<FakePhoneBackend>();
};

}  // namespace kolvanet::test
