/*
 * Defines the interface's destructor and a host notice that does nothing unless overridden.
 */
#include "IWebSocketFrameProcessor.h"

IWebSocketFrameProcessor::~IWebSocketFrameProcessor() = default;

void IWebSocketFrameProcessor::OnHostNotice(int)
{
}
