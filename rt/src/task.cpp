#include <exception>

#include <boost/asio/strand.hpp>

#include "vorna/base/diag.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::rt::detail {

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  if (auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  if (auto* s = ex.target<AnyStrand>()) return base_executor(s->get_inner_executor());
  return ex;
}

void report_detached_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    diag::linef("[rt] detached task failed: %s", x.what());
  } catch (...) {
    diag::line("[rt] detached task failed");
  }
}

}  // namespace vorna::rt::detail
