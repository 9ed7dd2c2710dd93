// Timestamps as the system stores them: text of the form YYYY-MM-DDTHH:MM:SS, without zone
// or fraction, so that they sort and compare as plain text.
#pragma once

#include <string>

namespace murelin::db {

// The current local time, as written for saved pages and synchronisations.
std::string local_timestamp();
// The current UTC time, as the schema's column default and upgrade back-fill write it.
std::string utc_timestamp();

}  // namespace murelin::db
