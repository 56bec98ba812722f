// The few component-model pieces the recorder keeps: result codes, GUIDs, and a reference-counted
// base for objects whose lifetime is shared (sample buffers, writer objects).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace lx {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT NS_E_UNSUPPORTED_PROPERTY = static_cast<HRESULT>(0xC00D0BCD);

// A failure the system reported with an errno value, carried as a result code of its own
// facility so that callers can name the reason.
constexpr uint32_t kFacilityErrno = 0x7EE;
constexpr HRESULT HresultFromErrno(int error) {
    return static_cast<HRESULT>(0x80000000u | (kFacilityErrno << 16) | (uint32_t(error) & 0xFFFFu));
}
// The errno value of such a result; 0 for any other result.
constexpr int ErrnoFromHresult(HRESULT hr) {
    return (uint32_t(hr) >> 16) == (0x8000u | kFacilityErrno) ? int(uint32_t(hr) & 0xFFFFu) : 0;
}

inline bool succeeded(HRESULT hr) {
    return hr >= 0;
}
inline bool failed(HRESULT hr) {
    return hr < 0;
}

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// IUnknown's shape: interface lookup and atomic reference counting.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

extern const GUID IID_IUnknown;

// Reference counting for a concrete object: starts at 0, the creator takes the first reference,
// the last Release deletes.
template <class Base>
class RefCounted : public Base {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    std::atomic<uint32_t> refs_{0};
};

// Releases an interface pointer and sets it to null.
template <class T>
void safeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace lx
