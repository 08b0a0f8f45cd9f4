#include "support/http_fake.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmora::test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

HttpFake::HttpFake(std::string host) : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  default_.status = 404;
  default_.body = "{}";

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(rec);
    }
    if (rec.method == "HEAD") rec.method = "GET";
    FakeReply reply = next_reply(rec);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    std::string type = "application/json";
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Type"))
        type = v;
      else
        res.set_header(k, v);
    }
    if (reply.framing != FakeReply::Framing::length) {
      const std::size_t end = std::min(reply.cut_after.value_or(reply.body.size()), reply.body.size());
      const bool cut = reply.cut_after.has_value();
      auto provider = [body = reply.body, end, cut, sent = std::size_t{0}](std::size_t,
                                                                           httplib::DataSink& sink) mutable {
        if (sent < end) {
          const std::size_t n = std::min<std::size_t>(end - sent, 64 * 1024);
          sink.write(body.data() + sent, n);
          sent += n;
          return true;
        }
        if (cut) return false;  // hang up early
        sink.done();
        return true;
      };
      if (reply.framing == FakeReply::Framing::chunked)
        res.set_chunked_content_provider(type, std::move(provider));
      else
        res.set_content_provider(type, std::move(provider));
      return;
    }
    if (!reply.cut_after && reply.trickle.first > 0) {
      res.set_content_provider(reply.body.size(), type,
                               [this, body = reply.body, trickle = reply.trickle](
                                   std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const auto until = std::chrono::steady_clock::now() + trickle.second;
                                 while (!stopping_ && std::chrono::steady_clock::now() < until)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 if (stopping_) return false;
                                 sink.write(body.data() + offset, std::min(length, trickle.first));
                                 return true;
                               });
      return;
    }
    if (!reply.cut_after) {
      res.set_content(reply.body, type);
      return;
    }
    // A broken transfer: the full Content-Length is announced, then the connection is dropped.
    const std::size_t cut = std::min(*reply.cut_after, reply.body.size());
    res.set_content_provider(reply.body.size(), type,
                             [this, body = reply.body, cut, stall = reply.stall](std::size_t offset, std::size_t length,
                                                                                 httplib::DataSink& sink) {
                               if (offset >= cut) {
                                 const auto until = std::chrono::steady_clock::now() + stall;
                                 while (!stopping_ && std::chrono::steady_clock::now() < until)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return false;
                               }
                               sink.write(body.data() + offset, std::min(length, cut - offset));
                               return true;
                             });
  };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("HttpFake: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op before the accept loop runs, so wait for it or the destructor could hang.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFake::~HttpFake() {
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpFake::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void HttpFake::reply(const std::string& method, const std::string& path, FakeReply r) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[key(method, path)].push_back(std::move(r));
}

void HttpFake::reply(const std::string& method, const std::string& path, int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  reply(method, path, std::move(r));
}

void HttpFake::always(const std::string& method, const std::string& path, FakeReply r) {
  std::lock_guard<std::mutex> lock(mu_);
  always_[key(method, path)] = std::move(r);
}

void HttpFake::set_default(FakeReply r) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(r);
}

void HttpFake::handle(const std::string& method, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[method] = std::move(handler);
}

FakeReply HttpFake::next_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string k = key(request.method, request.path);
    if (auto it = queued_.find(k); it != queued_.end() && !it->second.empty()) {
      FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = always_.find(k); it != always_.end()) return it->second;
    if (auto it = handlers_.find(request.method); it != handlers_.end()) handler = it->second;
    if (!handler) return default_;
  }
  // Outside the lock: a handler may script further replies.
  if (auto r = handler(request)) return *r;
  std::lock_guard<std::mutex> lock(mu_);
  return default_;
}

std::vector<RecordedRequest> HttpFake::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> HttpFake::requests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t HttpFake::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void HttpFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

}  // namespace velmora::test
