/*
 * Renders a question page before an action and recognises the post that confirms it.
 */
#include "admin/confirm.h"

#include "web/page.h"
#include "web/visitor.h"

bool confirmed(const Request& r) { return r.formValue("confirm") == "1"; }

void renderConfirm(App& app, const Request& r, ResponseWriter& w, ConfirmStep step) {
    page p = base(app, r, step.Question, "admin");
    p.Heading = step.Question;
    // Moved last, because the lines above still read step.Question.
    p.Confirm = std::move(step);
    render(w, app, "admin-confirm.html", p);
}
