#include "httprequestreader.h"

#include <iterator>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace KesHelper {

namespace http = boost::beast::http;

class HttpRequestReader::Parser final : public http::request_parser<http::string_body>
{
public:
    Parser()
    {
        header_limit(headLimit);
        body_limit(bodyLimit);
        // The whole body in the same put() as the head when it is there already.
        eager(true);
    }
};

namespace {

QByteArray toByteArray(boost::beast::string_view text)
{
    return QByteArray(text.data(), int(text.size()));
}

void fillRequest(const http::request<http::string_body> &message, HttpRequest *request)
{
    request->method = toByteArray(message.method_string());
    request->target = toByteArray(message.target());
    const int queryStart = request->target.indexOf('?');
    const QByteArray encodedPath = queryStart < 0 ? request->target : request->target.left(queryStart);
    request->query = queryStart < 0 ? QByteArray() : request->target.mid(queryStart + 1);
    // Sized: an encoded NUL stays in the path (and makes it no file name) instead of ending it.
    const QByteArray decodedPath = encodedPath.contains('%') ? QByteArray::fromPercentEncoding(encodedPath)
                                                             : encodedPath;
    request->path = QString::fromUtf8(decodedPath.constData(), decodedPath.size());
    request->version = message.version() >= 11 ? 11 : 10;
    request->keepAlive = message.keep_alive();
    request->headers.clear();
    request->headers.reserve(int(std::distance(message.begin(), message.end())));
    for (const auto &field : message)
        request->headers.append({toByteArray(field.name_string()), toByteArray(field.value())});
    request->body = QByteArray(message.body().data(), int(message.body().size()));
}

// HTTP/1.1 requires exactly one Host; HTTP/1.0 clients may leave it out. Two would let the
// checks read one name and a proxy in between another.
bool hasAcceptableHost(const http::request<http::string_body> &message)
{
    const auto hosts = message.count(http::field::host);
    return hosts == 1 || (hosts == 0 && message.version() < 11);
}

} // namespace

HttpRequestReader::HttpRequestReader() = default;
HttpRequestReader::~HttpRequestReader() = default;

void HttpRequestReader::append(const QByteArray &bytes)
{
    if (m_offset > 0 && m_offset * 2 >= m_buffer.size()) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

HttpRequestReader::Status HttpRequestReader::next(HttpRequest *request)
{
    if (m_errorStatus != 0)
        return Status::Error;
    while (bufferedBytes() > 0) {
        if (!m_parser) {
            m_parser = std::make_unique<Parser>();
            m_continueRequested = m_continueTaken = false;
        }
        boost::beast::error_code error;
        const std::size_t used = m_parser->put(boost::asio::const_buffer(m_buffer.constData() + m_offset,
                                                                         std::size_t(bufferedBytes())),
                                               error);
        m_offset += int(used);
        if (m_offset == m_buffer.size()) {
            m_buffer.clear();
            m_offset = 0;
        }
        if (error == http::error::need_more)
            break;
        if (error)
            return fail(error == http::error::header_limit ? 431 : error == http::error::body_limit ? 413 : 400);
        // Judged on the head, before a body that would be refused anyway.
        if (m_parser->is_header_done() && !hasAcceptableHost(m_parser->get()))
            return fail(400);
        if (m_parser->is_done()) {
            fillRequest(m_parser->get(), request);
            m_parser.reset();
            return Status::Request;
        }
        if (used == 0)
            break;
    }
    // The head may be complete while the body is still on its way.
    if (m_parser && m_parser->is_header_done() && !m_continueTaken) {
        const auto expect = m_parser->get()[http::field::expect];
        m_continueRequested = boost::beast::iequals(expect, "100-continue");
    }
    return Status::NeedMore;
}

HttpRequestReader::Status HttpRequestReader::fail(int status)
{
    m_errorStatus = status;
    m_parser.reset();
    m_buffer.clear();
    m_offset = 0;
    return Status::Error;
}

bool HttpRequestReader::hasPartialRequest() const
{
    return bufferedBytes() > 0 || m_parser != nullptr;
}

bool HttpRequestReader::hasCompleteHead() const
{
    return m_parser && m_parser->is_header_done();
}

bool HttpRequestReader::takeContinueRequest()
{
    if (!m_continueRequested || m_continueTaken)
        return false;
    m_continueTaken = true;
    m_continueRequested = false;
    return true;
}

} // namespace KesHelper
