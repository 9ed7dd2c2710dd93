// Hooks for the pages' tests; included by no other layer.
#pragma once

#include "mesh/friend_search.h"

namespace murelin::handlers {

// Replaces how a friend is asked to search (an empty asker restores the mesh client).
void set_friend_asker(friends::Asker asker);

}  // namespace murelin::handlers
