/*
 * Drives the process-wide center through the scripted driver and checks what it records: one test
 * follows notifications from delivery through presentation to a response, the other follows
 * authorization requests through deny, fault, hold and grant. The center outlives each test, so
 * the tests first set the answer and delegate they need, and look up entries by identifier or from
 * the end of the records.
 */
#include "sim/deskshell/notification_center.h"

#include <gtest/gtest.h>

#include <optional>

#include "sim/deskshell/driver.h"
#include "testing/desk_script.h"

namespace tavmin::sim::deskshell {
namespace {

// Answers presentation at once, inside WillPresent, so presented is already set when the post
// returns; it declines responses, and a call to DidReceiveResponse fails the test.
class presenter : public NotificationDelegate {
 public:
  bool AnswersResponse() const override { return false; }
  void DidReceiveResponse(NotificationCenter&, const NotificationResponse&, std::function<void()>) override {
    ADD_FAILURE() << "asked a question it does not answer";
  }
  void WillPresent(NotificationCenter&, const Notification&, std::function<void(uint32_t)> completion) override {
    completion(kPresentBanner | kPresentSound);
  }
};

NotificationRequest request(std::string id, std::string category = "") {
  NotificationRequest r;
  r.identifier = std::move(id);
  r.content.title = "Title";
  r.content.category_identifier = std::move(category);
  return r;
}

std::optional<Notification> delivered(std::string_view id) {
  for (const auto& n : NotificationCenter::Current().Delivered()) {
    if (n.request.identifier == id) return n;
  }
  return std::nullopt;
}

TEST(NotificationCenter, DeliveryPresentationAndResponses) {
  Platform platform;
  testing::DeskScript ds(platform);
  NotificationCenter& center = NotificationCenter::Current();
  center.SetDelegate(nullptr);
  ds.SetNotificationAuthorization(AuthorizationAnswer::kGrant);
  // One category with a single button, so "ask" is an action a click may name and "details" is
  // not.
  center.SetCategories({{"cat", {{"ask", "Ask", 0}}, {}, 0}});

  // Without a delegate nothing is presented while the application is in front.
  ASSERT_FALSE(ds.PostForeignNotification(request("bare", "cat")));
  EXPECT_EQ(delivered("bare")->presented, 0u);
  {
    auto delegate = std::make_shared<presenter>();
    center.SetDelegate(delegate);
    ASSERT_FALSE(ds.PostForeignNotification(request("shown", "cat")));
    EXPECT_EQ(delivered("shown")->presented, kPresentBanner | kPresentSound);
    // A delegate that does not answer responses is not asked; the click still counts.
    ASSERT_FALSE(ds.ClickNotificationButton("shown", "ask"));
    // Responding removed it from the list although the delegate was not asked.
    EXPECT_FALSE(delivered("shown"));
  }
  // The center held its delegate weakly.
  EXPECT_EQ(center.Delegate(), nullptr);

  EXPECT_TRUE(base::Is(ds.ClickNotificationButton("bare", "details"), ErrNoButton()));
  // The center's own respond accepts the default action, yet as a button click it is expected to
  // be refused, since it is no button of the category.
  EXPECT_TRUE(base::Is(ds.ClickNotificationButton("bare", kDefaultActionIdentifier), ErrNoButton()));
  EXPECT_TRUE(base::Is(ds.ClickNotificationBody("missing"), ErrNoNotification()));
  center.RemoveDelivered({"bare"});
  EXPECT_FALSE(delivered("bare"));
  EXPECT_TRUE(base::Is(ds.DismissNotification("bare"), ErrNoNotification()));

  ds.FailNotificationAdd(base::New("refused"));
  EXPECT_EQ(ds.PostForeignNotification(request("refused")).Message(), "refused");
  EXPECT_FALSE(delivered("refused"));
  // The fault would otherwise stay set in the shared center for later tests.
  ds.FailNotificationAdd({});
}

TEST(NotificationCenter, AuthorizationAnswers) {
  Platform platform;
  testing::DeskScript ds(platform);
  NotificationCenter& center = NotificationCenter::Current();
  struct answer {
    bool called = false;
    bool granted = false;
    base::Error err;
  };
  auto ask = [&](answer& a) {
    // The completion keeps a reference to a, so the held answer object must stay alive until
    // AnswerHeldAuthorizations has run.
    center.RequestAuthorization(kAuthorizeAlert, [&a, &center](bool granted, base::Error err) {
      // A completion may call the center again.
      center.GetCategories([](std::vector<NotificationCategory>) {});
      a = {true, granted, std::move(err)};
    });
  };
  answer denied, failed, held, granted;
  ds.SetNotificationAuthorization(AuthorizationAnswer::kDeny);
  ask(denied);
  ds.SetNotificationAuthorization(AuthorizationAnswer::kGrant, base::New("no center"));
  ask(failed);
  ds.SetNotificationAuthorization(AuthorizationAnswer::kNever);
  ask(held);
  EXPECT_TRUE(denied.called && !denied.granted && !denied.err);
  EXPECT_TRUE(failed.called && !failed.granted && failed.err);
  EXPECT_FALSE(held.called);
  ds.AnswerHeldAuthorizations(true);
  EXPECT_TRUE(held.called && held.granted);
  ds.SetNotificationAuthorization(AuthorizationAnswer::kGrant);
  ask(granted);
  EXPECT_TRUE(granted.called && granted.granted);
  auto records = center.Authorizations();
  ASSERT_GE(records.size(), 4u);
  std::vector<std::string> answers;
  // The last four records are this test's; the count before them depends on what ran earlier in
  // the process.
  for (size_t i = records.size() - 4; i < records.size(); ++i) answers.push_back(records[i].answer);
  // The third entry was empty until the held request was answered; it keeps its place because the
  // answer is written into the existing record.
  EXPECT_EQ(answers, (std::vector<std::string>{"denied", "error", "granted", "granted"}));
}

}  // namespace
}  // namespace tavmin::sim::deskshell
