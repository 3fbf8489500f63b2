#include "vory/base/error.h"

namespace vory {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
  rebuild();
}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  rebuild();
  return *this;
}

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  rebuild();
  return std::move(*this);
}

const char* Error::what() const noexcept { return what_.c_str(); }

const std::string& Error::message() const noexcept { return chain_.back(); }

const std::vector<std::string>& Error::chain() const noexcept { return chain_; }

void Error::rebuild() {
  std::string joined;
  for (const std::string& part : chain_) {
    if (!joined.empty()) joined += ": ";
    joined += part;
  }
  what_ = std::move(joined);
}

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void rethrow_with_context(std::string outer) {
  try {
    throw;
  } catch (Error& e) {
    e.context(std::move(outer));
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::move(outer));
  } catch (...) {
    throw Error("unknown exception").context(std::move(outer));
  }
}

}  // namespace vory
