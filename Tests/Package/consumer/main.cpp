#include <cstdio>

#include <vekCore/TextHelpers.h>
#include <vekHttp/HttpMessage.h>

int main()
{
    auto message = HttpMessage::CreateOne();
    message->Respond(eHttpStatusCode_NotFound);
    std::puts(Format("%d", message->GetStatusNumber()).c_str());
    return message->GetStatusNumber() == 404 ? 0 : 1;
}
