// CCodecInfo: the codec catalogue of one major type as a table searchable by name. Video keys
// are codec names (a codec's first format is kept), audio keys are format descriptions (the
// first codec listing a description keeps it).
//
// Keys are UTF-8 std::string compared byte by byte as unsigned values. For the ASCII names the
// catalogue holds this is the same order as comparing UTF-16 code units; lookups are exact and
// case-sensitive.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/com.h"

namespace lx {

class IWMCodecInfo3;
class IWMProfileManager;
class IWMStreamConfig;

class CCodecInfo {
public:
    // Adds a reference to manager (may be null: the table stays empty). A major type other
    // than video or audio also gives an empty table.
    CCodecInfo(IWMProfileManager* manager, const GUID& majorType);
    virtual ~CCodecInfo();
    CCodecInfo(const CCodecInfo&) = delete;
    CCodecInfo& operator=(const CCodecInfo&) = delete;

    // Rebuilds m_formats. -1 without a codec catalogue, else 0.
    int EnumerateFormats();
    // *config = the stored configuration with a reference added (the caller releases it), or
    // null when the key is absent. Returns 0 in both cases.
    int FindStreamConfig(const std::string& key, IWMStreamConfig** config);

    std::map<std::string, IWMStreamConfig*> m_formats;  // one reference per configuration
    IWMProfileManager* m_profileManager = nullptr;
    uint32_t m_codecCount = 0;
    IWMCodecInfo3* m_codecInfo = nullptr;
    GUID m_majorType{};

private:
    void clear();
};

}  // namespace lx
