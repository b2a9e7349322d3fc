#pragma once
// A fake phone backend installed for one test, restored to the default afterwards.
#include <memory>

#include "phone/phone_access.h"
#include "platform/phone_fake.h"

namespace kolvanet::test {

class ScopedFakePhones {
 public:
  ScopedFakePhones() : backend(std::make_shared<FakePhoneBackend>()) { set_phone_backend(backend); }
  ~ScopedFakePhones() { set_phone_backend(nullptr); }
  ScopedFakePhones(const ScopedFakePhones&) = delete;
  ScopedFakePhones& operator=(const ScopedFakePhones&) = delete;

  std::shared_ptr<FakePhoneBackend> backend;
};

}  // namespace kolvanet::test
