// "/api/organizations" and "/api/account": who is signed in and which
// organizations the account belongs to.
#include <nlohmann/json.hpp>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

// Both routes answer only through here, always with status 200 and a JSON body.
void replyJson(httplib::Response& response, const nlohmann::json& body) {
  response.status = 200;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

void registerAccountRoutes(Router& router, ServiceContext& context) {
  AccountDirectory& directory = context.model.accountDirectory();
  router.add("GET", "/api/organizations", Router::Access::bearer,
             [&directory](const RouteRequest&, httplib::Response& response) {
               // Starts as an empty array, so an account with no organizations answers
               // "organizations": [] rather than null.
               nlohmann::json organizations = nlohmann::json::array();
               for (const AccountDirectory::Organization& o : directory.organizations()) {
                 nlohmann::json item = {{"id", o.id}};
                 // An unnamed organization gets no "name" key at all, not a null one.
                 if (o.name) item["name"] = *o.name;
                 organizations.push_back(item);
               }
               replyJson(response, {{"organizations", organizations}});
             });
  router.add("GET", "/api/account", Router::Access::bearer,
             [&directory](const RouteRequest&, httplib::Response& response) {
               AccountDirectory::Profile profile = directory.profile();
               // An object from the start, so a profile with neither field still answers
               // {"account": {}}; each field is added only when present.
               nlohmann::json account = nlohmann::json::object();
               if (profile.name) account["name"] = *profile.name;
               if (profile.email) account["email"] = *profile.email;
               replyJson(response, {{"account", account}});
             });
}

}  // namespace varnel::service
