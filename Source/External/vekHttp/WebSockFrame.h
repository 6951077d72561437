#pragma once

#include <string>

#include <vekCore/SmartPtr.h>

#include "vekHttpExport.h"

// One WebSocket message's payload, shared between the server and the host.
class VEKHTTP_API WebSockFrame : public SmartPtrTarget_ts
{
public:
    // A frame that holds a payload received from a peer.
    static SmartPtr<WebSockFrame> CreateOnReceived(const std::string& payload);
    // A frame the host makes to send or push.
    static SmartPtr<WebSockFrame> CreateOne(const std::string& payload);

    const std::string& GetPayload() const { return m_payload; }
    bool IsReceived() const { return m_received; }

private:
    WebSockFrame(const std::string& payload, bool received) : m_payload(payload), m_received(received) {}

    std::string m_payload;
    bool m_received;
};
