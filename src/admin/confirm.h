// The second step of a destructive admin action (removing a title, keeping one private): the
// first post only shows the question as a page of its own, whose form sends the same fields
// again with confirm=1; only then does the action run. Works without script; with script the
// admin pages ask with a dialog and add confirm=1 themselves.
#pragma once

#include <boost/describe/class.hpp>
#include <string>

#include "http/request.h"
#include "http/response.h"

struct App;

struct ConfirmStep {
    std::string Question;  // the page's heading: "Remove “Title”?"
    std::string Detail;    // what the action does and what it leaves
    std::string Action;    // where the form posts: "/admin/delete"
    std::string ID;        // the title's id
    std::string Value;     // the form's "action" field; left out when empty
    std::string Button;    // the label of the button that goes ahead
};
BOOST_DESCRIBE_STRUCT(ConfirmStep, (), (Question, Detail, Action, ID, Value, Button))

// Whether the post carries confirm=1.
bool confirmed(const Request& r);

// Answers 200 with the question page; nothing has been changed.
void renderConfirm(App& app, const Request& r, ResponseWriter& w, ConfirmStep step);
