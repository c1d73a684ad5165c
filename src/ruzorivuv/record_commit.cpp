#include "ruzorivuv/record_commit.hpp"

#include "common/utf8.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::record_commit {

Result write(git_repository* repo, const std::optional<std::pair<std::string, std::string>>& file,
             const std::vector<const git_commit*>& parents,
             const std::function<std::string(std::string_view signer)>& message, const Steps& steps) {
  auto fail = [](std::string_view step, int rc) { return Result{std::nullopt, Failure{step, rc}}; };
  git_oid blob;
  if (file) {
    if (int rc = git_blob_create_from_buffer(&blob, repo, file->second.data(), file->second.size()); rc < 0)
      return fail(steps.blob, rc);
  }
  git_treebuilder* raw_builder = nullptr;
  if (int rc = git_treebuilder_new(&raw_builder, repo, nullptr); rc < 0) return fail(steps.builder, rc);
  environment::TreeBuilderPtr builder(raw_builder);
  if (file) {
    if (int rc = git_treebuilder_insert(nullptr, builder.get(), file->first.c_str(), &blob, GIT_FILEMODE_BLOB);
        rc < 0)
      return fail(steps.insert, rc);
  }
  git_oid tree_id;
  if (int rc = git_treebuilder_write(&tree_id, builder.get()); rc < 0) return fail(steps.write, rc);
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return fail(steps.find_tree, rc);
  environment::TreePtr tree(raw_tree);
  environment::SignaturePtr sig = store_git::store_signature(repo);
  if (!sig) return fail(steps.signature, -1);
  Written w;
  w.signer = sig->name && utf8::is_valid(sig->name) ? std::string(sig->name) : std::string("(unknown)");
  std::string text = message(w.signer);
  std::vector<const git_commit*> ps = parents;
  if (int rc = git_commit_create(&w.id, repo, nullptr, sig.get(), sig.get(), nullptr, text.c_str(), tree.get(),
                                 ps.size(), ps.data());
      rc < 0)
    return fail(steps.commit, rc);
  return Result{w, std::nullopt};
}

}  // namespace vornelith::ruzorivuv::record_commit
