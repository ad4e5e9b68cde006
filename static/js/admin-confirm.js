// Destructive admin buttons (data-confirm holds the question) ask in a dialog and, when the
// answer is yes, send confirm=1 with the form. Without script the server asks the same question
// on a page of its own before anything changes.
document.addEventListener('submit', (event) => {
  const question = event.submitter?.dataset.confirm;
  if (!question) return;
  if (!window.confirm(question)) {
    event.preventDefault();
    return;
  }
  const form = event.target;
  let field = form.querySelector('input[name="confirm"]');
  if (!field) {
    field = document.createElement('input');
    field.type = 'hidden';
    field.name = 'confirm';
    form.append(field);
  }
  field.value = '1';
});
