// GET /api/v1/readings/history and /api/v1/verdicts: the rows written as they are read from the
// database, a few at a time, so that an answer of 100 000 rows takes no more memory than one of ten.
#include <memory>
#include <stdexcept>

#include "service/api_answer.hpp"
#include "service/history_query.hpp"
#include "service/http_api.hpp"
#include "service/requests.hpp"

namespace okavin::service {
namespace {

constexpr int kRowsPerPiece = 64;

// An answer pulled from the database piece by piece: `head`, the rows as a JSON array's items, then
// `tail`. A read that fails on the way breaks the answer off (its last chunk is never written), so
// that no client takes what came for all there is.
HttpResponse stream_rows(std::string head, std::shared_ptr<StoredRows> rows, std::string tail) {
  HttpResponse res;
  res.content_type = "application/json";
  res.pull = [head = std::move(head), rows = std::move(rows), tail = std::move(tail), began = false,
              written = false](std::string& out) mutable {
    if (!began) out += head;
    began = true;
    for (int n = 0; n < kRowsPerPiece; ++n) {
      const auto row = rows->next();
      if (!row && rows->failed()) throw std::runtime_error("the database failed on the way");
      if (!row) {
        out += tail;
        return false;
      }
      if (written) out += ',';
      out += dump(*row);
      written = true;
    }
    return true;
  };
  return res;
}

QueryParams query_params(const HttpRequest& req) {
  const HttpFields fields = req.params();
  return QueryParams(fields.begin(), fields.end());
}

}  // namespace

HttpResponse HttpApi::history(const HttpRequest& req) const {
  if (!store_) return error_answer(404, "no history: the service runs without --db");
  const QueryParams params = query_params(req);
  std::string why;
  const auto page = parse_page(params, {"address", "every"}, why);
  if (!page) return error_answer(400, why);
  const auto address = parse_address(req.param("address").value_or(""));
  if (!address) return error_answer(400, "address must be a node address, 1 to ff in hexadecimal (1b, or 0x1b)");
  // every=SECONDS: one row, the last, of each span of that many seconds (a chart over a day).
  long long every_ms = 0;
  if (const auto e = req.param("every")) {
    const auto every = query_number(*e, 1, 99999);
    if (!every) return error_answer(400, "every must be a number of seconds from 1 to 99999");
    every_ms = *every * 1000;
  }
  std::shared_ptr<StoredRows> rows = store_->readings(*address, *page, every_ms, why);
  if (!rows) return error_answer(500, "the database: " + why);
  return stream_rows("{\"address\":" + std::to_string(*address) + ",\"rows\":[", std::move(rows), "]}\n");
}

HttpResponse HttpApi::verdicts(const HttpRequest& req) const {
  if (!store_) return error_answer(404, "no verdicts are kept: the service runs without --db");
  std::string why;
  const auto page = parse_page(query_params(req), {}, why);
  if (!page) return error_answer(400, why);
  std::shared_ptr<StoredRows> rows = store_->verdicts(*page, why);
  if (!rows) return error_answer(500, "the database: " + why);
  return stream_rows("{\"verdicts\":[", std::move(rows), "]}\n");
}

}  // namespace okavin::service
