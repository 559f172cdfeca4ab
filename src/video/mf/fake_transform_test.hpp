// Test doubles of the transform layer: a transform whose every operation fails with
// E_NOTIMPL until a test overrides it, and an enumerator that lists given candidates.
#pragma once

#include "video/mf/mf.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::video::mf::fake {

class BaseTransform : public Transform {
 public:
  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t) override { return hr(kNotImplemented); }
  HResult<void> SetInputType(std::uint32_t, const MediaType&) override { return hr(kNotImplemented); }
  HResult<void> SetOutputType(std::uint32_t, const MediaType&) override { return hr(kNotImplemented); }
  HResult<MediaType> GetOutputAvailableType(std::uint32_t, std::uint32_t) override {
    return hr(kNotImplemented);
  }
  HResult<MediaType> GetOutputCurrentType(std::uint32_t) override { return hr(kNotImplemented); }
  HResult<void> ProcessMessage(std::uint32_t, std::uintptr_t) override { return hr(kNotImplemented); }
  HResult<void> ProcessInput(std::uint32_t, const SamplePtr&) override { return hr(kNotImplemented); }
  HResult<void> ProcessOutput(std::uint32_t, OutputDataBuffer&) override { return hr(kNotImplemented); }
};

// Activation through a factory; a null factory result fails the activation.
class FactoryActivate final : public Activate {
 public:
  explicit FactoryActivate(std::function<TransformPtr()> make) : make_(std::move(make)) {}
  HResult<TransformPtr> ActivateObject() override {
    TransformPtr tf = make_();
    if (!tf) return hr(kFail);
    return tf;
  }

 private:
  std::function<TransformPtr()> make_;
};

struct Listed {
  std::string name;
  bool hardware = false;
  std::function<TransformPtr()> make;
};

// Lists, per pass flags, the candidates given; a pass without an entry lists nothing.
// Records every call's flags.
class Enumerator final : public mf::Enumerator {
 public:
  std::map<std::uint32_t, std::vector<Listed>> passes;
  std::map<std::uint32_t, std::uint32_t> failures;  // pass flags → status of a failing enumeration
  mutable std::vector<std::uint32_t> calls;
  mutable std::vector<std::pair<TypeInfo, TypeInfo>> types;

  HResult<std::vector<Candidate>> Enum(std::uint32_t flags, const Guid&, const TypeInfo& in,
                                       const TypeInfo& out) const override {
    calls.push_back(flags);
    types.emplace_back(in, out);
    if (auto f = failures.find(flags); f != failures.end()) return hr(f->second);
    std::vector<Candidate> list;
    if (auto it = passes.find(flags); it != passes.end()) {
      for (const Listed& l : it->second)
        list.push_back(Candidate{l.name, l.hardware, std::make_unique<FactoryActivate>(l.make)});
    }
    return list;
  }
};

}  // namespace orbivane::video::mf::fake
