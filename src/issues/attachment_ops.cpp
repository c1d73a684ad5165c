// Attachments of the three trackers that keep them: upload as one multipart file part, delete.
// Jira and Taiga delete by attachment id alone, so the attachment is first found among the
// issue's own: an id of another issue is refused before anything is deleted.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "issues/jira.hpp"
#include "issues/taiga.hpp"
#include "issues/trello.hpp"

namespace vornelith::issues {

namespace {

// The body of a 2xx answer; else forge "{failure} ({status}): {body}".
void expect_deleted(const Transport& transport, const http::Response& response, std::string_view failure) {
  // A successful answer is not decoded, since a delete has no result to pass on. Otherwise the
  // answer's body goes into the error, so the tracker's own reason reaches the caller.
  if (!response.ok())
    throw transport.forge_error(fmt::format("{} ({}): {}", failure, http::status_text(response.status), response.body));
}

// Ids are compared exactly as text. An issue without attachments owns none, so any id is refused
// for it.
void require_own_attachment(const IssueDetail& issue, const std::string& issue_id, const std::string& attachment_id) {
  bool own = std::any_of(issue.attachments.begin(), issue.attachments.end(),
                         [&](const IssueAttachment& a) { return a.id == attachment_id; });
  if (!own)
    throw Error::invalid_operation(
        fmt::format("Attachment {} does not belong to issue {}", attachment_id, issue_id));
}

}  // namespace

IssueAttachment JiraIssues::upload_attachment(const std::string& id, const std::string& filename,
                                              const std::string& content_type, const std::string& bytes) {
  const std::string url = issue_url(id) + "/attachments";
  // Checked before the request is built, so a refused type sends nothing.
  check_content_type(content_type);
  http::Request request = build("POST", url);
  // Jira guards this address against cross-site request forgery and rejects uploads that lack the
  // header.
  request.headers.emplace_back("X-Atlassian-Token", "no-check");
  MultipartForm form;
  form.add_file("file", filename, content_type, bytes);
  form.apply(request);
  http::Response response = transport_.send(request, "Jira upload attachment");
  // Jira answers with a list even for a single file. One file was sent, so the first entry is the
  // new attachment, and an empty list is treated as an error rather than read from.
  auto attachments = transport_.decode<std::vector<JiraAttachment>>(transport_.expect_ok(response, kApi), kApi);
  if (attachments.empty()) throw transport_.forge_error("Jira returned empty attachment list");
  auto& a = attachments.front();
  // Filled by position: the values must stay in the order in which IssueAttachment declares its
  // members.
  return {std::move(a.id), std::move(a.filename), std::move(a.content), std::move(a.mimeType),
          a.size,          std::move(a.created),  std::move(a.thumbnail)};
}

void JiraIssues::delete_attachment(const std::string& id, const std::string& attachment_id) {
  const std::string url = base_url() + "/rest/api/3/attachment/" + path_segment(attachment_id);
  // Must stay ahead of the delete: it reads the issue afresh and throws for a foreign id. The
  // address above names only the attachment, so Jira is not told which issue was meant.
  require_own_attachment(get_issue(id), id, attachment_id);
  expect_deleted(transport_, transport_.send(jira_delete(url), "Jira delete attachment"), "Jira delete attachment failed");
}

IssueAttachment TrelloIssues::upload_attachment(const std::string& id, const std::string& filename,
                                                const std::string& content_type, const std::string& bytes) {
  const std::string address = url("/cards/" + path_segment(id) + "/attachments");
  check_content_type(content_type);
  http::Request post = request("POST", address);
  MultipartForm form;
  form.add_file("file", filename, content_type, bytes);
  form.apply(post);
  http::Response response = transport_.send(post, "Trello upload attachment");
  // Trello answers with the one new attachment itself, so there is no list to unpack as with Jira.
  return decode<TrelloAttachment>(transport_.expect_ok(response, "Trello")).into_attachment();
}

void TrelloIssues::delete_attachment(const std::string& id, const std::string& attachment_id) {
  // The card is part of the address: an attachment of another card is not found there.
  const std::string address = url("/cards/" + path_segment(id) + "/attachments/" + path_segment(attachment_id));
  expect_deleted(transport_, transport_.send(request("DELETE", address), "Trello delete attachment"),
                 "Trello delete attachment failed");
}

IssueAttachment TaigaIssues::upload_attachment(const std::string& id, const std::string& filename,
                                               const std::string& content_type, const std::string& bytes) {
  // Looked up first because the form below needs the story's own id, which is taken from the
  // result and not from the caller's text. An id that cannot be resolved thus ends the upload
  // before the file is sent.
  StoryRef story = resolve_story(id);
  check_content_type(content_type);
  http::Request request = taiga_post(base() + "/userstories/attachments");
  // The request arrives with a content type for ordinary posts. It is removed so that it cannot
  // stand beside the multipart type, whose boundary the server needs to split the body. Only this
  // exact spelling is matched.
  std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
  MultipartForm form;
  // The address names no story, so these two fields are what ties the file to its story and
  // project.
  form.add_text("object_id", std::to_string(story.id));
  form.add_text("project", project_id());
  form.add_file("attached_file", filename, content_type, bytes);
  form.apply(request);
  http::Response response = transport_.send(request, "Taiga upload attachment");
  return taiga_request<TaigaAttachment>(response).into_attachment();
}

void TaigaIssues::delete_attachment(const std::string& id, const std::string& attachment_id) {
  const std::string url = base() + "/userstories/attachments/" + path_segment(attachment_id);
  // Same order as for Jira: the story is read and the id checked before the delete request is
  // built.
  require_own_attachment(get_issue(id), id, attachment_id);
  // Starts from a read request to get its headers, then only the method is changed; a delete
  // carries no body.
  http::Request request = taiga_get(url);
  request.method = "DELETE";
  expect_deleted(transport_, transport_.send(request, "Taiga delete attachment"), "Taiga delete attachment failed");
}

}  // namespace vornelith::issues
