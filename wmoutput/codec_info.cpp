// CCodecInfo: enumerating a codec catalogue's formats and finding a stream configuration by name.
#include "wmoutput/codec_info.h"

#include <vector>

#include "wmoutput/wm_interface.h"

namespace lx {

// Turns a codec catalogue into a map from a name to a stream configuration. The constructor takes
// a reference on the manager, asks it for the codec interface and enumerates the formats once;
// lookups then read only the map. Each map entry owns one reference to its configuration, which
// clear gives back. A null manager, a missing interface or a type other than video and audio ends
// construction before the enumeration.
CCodecInfo::CCodecInfo(IWMProfileManager* manager, const GUID& majorType)
    : m_profileManager(manager) {
    if (!manager)
        return;
    manager->AddRef();
    if (failed(
            manager->QueryInterface(IID_IWMCodecInfo3, reinterpret_cast<void**>(&m_codecInfo)))) {
        m_codecInfo = nullptr;
        return;
    }
    if (!(majorType == WMMEDIATYPE_Video) && !(majorType == WMMEDIATYPE_Audio))
        return;
    m_majorType = majorType;
    if (failed(m_codecInfo->GetCodecInfoCount(majorType, &m_codecCount)))
        m_codecCount = 0;
    EnumerateFormats();
}

CCodecInfo::~CCodecInfo() {
    clear();
    safeRelease(m_profileManager);
    safeRelease(m_codecInfo);
}

void CCodecInfo::clear() {
    for (auto& [key, config] : m_formats)
        config->Release();
    m_formats.clear();
}

// A failing catalogue call contributes no format; the enumeration carries on.
int CCodecInfo::EnumerateFormats() {
    if (!m_codecInfo)
        return -1;
    clear();
    const bool video = m_majorType == WMMEDIATYPE_Video;
    for (uint32_t k = 0; k < m_codecCount; ++k) {
        // The result is ignored: a codec that refuses the setting is still enumerated.
        const int32_t on = 1;
        m_codecInfo->SetCodecEnumerationSetting(m_majorType, k, "_VBRENABLED", WMT_TYPE_BOOL,
                                                reinterpret_cast<const uint8_t*>(&on), 4);
        uint32_t chars = 0;
        // Asked twice, first without a buffer for the length, then for the text.
        if (failed(m_codecInfo->GetCodecName(m_majorType, k, nullptr, &chars)) || chars == 0)
            continue;
        std::vector<char> name(chars);
        if (failed(m_codecInfo->GetCodecName(m_majorType, k, name.data(), &chars)))
            continue;
        uint32_t count = 0;
        if (failed(m_codecInfo->GetCodecFormatCount(m_majorType, k, &count)))
            continue;
        for (uint32_t m = 0; m < count; ++m) {
            IWMStreamConfig* config = nullptr;
            uint32_t descChars = 0;
            if (failed(m_codecInfo->GetCodecFormatDesc(m_majorType, k, m, &config, nullptr,
                                                       &descChars)))
                continue;
            // The length query can hand out a configuration too; it is released before the second
            // call stores another in the same pointer.
            safeRelease(config);
            std::vector<char> desc(descChars ? descChars : 1, '\0');
            if (failed(m_codecInfo->GetCodecFormatDesc(m_majorType, k, m, &config, desc.data(),
                                                       &descChars)) ||
                !config)
                continue;
            // All formats of a video codec share its name as key, so only the first is kept; audio
            // formats are told apart by description.
            std::string key = video ? std::string(name.data()) : std::string(desc.data());
            if (!m_formats.emplace(key, config).second)
                config->Release();
        }
    }
    return 0;
}

// Returns 0 even when the key is unknown, so callers must test *config. A configuration found
// carries an added reference that the caller releases.
int CCodecInfo::FindStreamConfig(const std::string& key, IWMStreamConfig** config) {
    *config = nullptr;
    auto it = m_formats.find(key);
    if (it != m_formats.end()) {
        it->second->AddRef();
        *config = it->second;
    }
    return 0;
}

}  // namespace lx
